// Our codecs against the protocol-buffer runtime's generated classes for the same schema: random
// messages encoded by one side must decode to the same content on the other.
#include <charconv>
#include <random>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "sdk/protocol/rpcdata.h"
#include "sdk/protocol/rpcdata.pb.h"

namespace sdk::protocol {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Rounds per test and, in the typed tests, per message pair. There each round builds its own
// generator from its number, so the seed in a failure's trace is enough to replay it.
constexpr int kSeeds = 300;

// The source of all random content. It reduces raw engine output by hand instead of using the
// standard distributions, whose results differ between libraries, so a seed stands for the same
// draws everywhere. Adding, removing or reordering a draw changes all content after it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}

  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  // Gives 0 to n - 1; n must be positive, since it is the divisor.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // Picks a bit width first, then that many random bits, so that varints of every length turn up.
  // A width of 3, for example, masks with 7 and gives 0 to 7.
  std::uint64_t Bits() {
    // Mostly small values, sometimes every width up to the full 64 bits.
    const int width = Chance(50) ? 1 + Below(8) : 1 + Below(64);
    // Shifting a 64-bit value by 64 is undefined, so the full width skips the mask.
    return width == 64 ? rng_() : rng_() & ((std::uint64_t{1} << width) - 1);
  }
  // Keeps the low 32 bits, so widths above 32 just give a full-range value.
  std::uint32_t Uint32() { return static_cast<std::uint32_t>(Bits()); }
  std::int32_t Int32() {
    const auto v = static_cast<std::int32_t>(Bits());
    return Chance(30) ? -v : v;
  }
  std::int64_t Int64() {
    const auto v = static_cast<std::int64_t>(Bits());
    return Chance(30) ? -v : v;
  }
  // Valid UTF-8, which the runtime insists on for text fields; NUL and multi-byte characters
  // included.
  std::string Text() {
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   std::string_view("\0", 1),
                                                   "\x7f",
                                                   "\xc3\xa9",
                                                   "\xe4\xb8\xad",
                                                   "\xf0\x9f\x98\x80"};
    // Counts pieces, not bytes. One text in five is empty, most others stay under 12 pieces, and
    // the rare ones of up to 199 pieces can pass 127 bytes, where the length prefix grows to two
    // bytes.
    const int n = Chance(20) ? 0 : Below(Chance(10) ? 200 : 12);
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += kPieces[Below(static_cast<int>(std::size(kPieces)))];
    }
    return s;
  }

  // A few unknown fields of every wire type, groups included, numbered above the schema's.
  void UnknownFields(google::protobuf::UnknownFieldSet& set) {
    const int n = Below(4);
    for (int i = 0; i < n; ++i) {
      // Numbers run from 20 to 2019, all of which take a two-byte tag.
      const int number = 20 + Below(2000);
      switch (Below(5)) {
        case 0:
          set.AddVarint(number, Bits());
          break;
        case 1:
          set.AddFixed32(number, static_cast<std::uint32_t>(rng_()));
          break;
        case 2:
          set.AddFixed64(number, rng_());
          break;
        case 3:
          set.AddLengthDelimited(number, Text());
          break;
        default:
          // Inside the group the numbers 1 to 30 may equal the schema's own. A decoder must keep
          // them as part of the unknown group and not read them as fields of the message.
          set.AddGroup(number)->AddVarint(1 + Below(30), Bits());
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// ---- random content on the runtime's side, through reflection

void fillItem(Message& m, const FieldDescriptor* f, Random& r);

// Walks the message's descriptor and fills about three fields in four, leaving the rest at their
// defaults. It and fillItem call each other: a message-typed field or map value leads back here,
// so nested messages get skipped fields and unknown fields too.
void fillRuntime(Message& m, Random& r) {
  const auto* d = m.GetDescriptor();
  const Reflection* refl = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (r.Chance(25)) {
      continue;
    }
    // Maps must be tested first, because a map field also counts as repeated.
    if (f->is_map()) {
      std::set<std::string> keys;  // the runtime keeps one entry per key
      const int n = r.Below(5);
      for (int k = 0; k < n; ++k) {
        // Reflection shows a map as a list of entry messages, each with a key and a value field
        // that fillItem can set like any other.
        Message* entry = refl->AddMessage(&m, f);
        fillItem(*entry, entry->GetDescriptor()->map_key(), r);
        fillItem(*entry, entry->GetDescriptor()->map_value(), r);
        const FieldDescriptor* kf = entry->GetDescriptor()->map_key();
        // The text form lets one set hold both kinds of key this code handles, string and int32.
        const std::string key = kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                                    ? entry->GetReflection()->GetString(*entry, kf)
                                    : std::to_string(entry->GetReflection()->GetInt32(*entry, kf));
        // The entry just added is the last one, so removing the last drops the duplicate and keeps
        // the earlier value: keys 3, 5, 3 leave the entries 3 and 5.
        if (!keys.insert(key).second) {
          refl->RemoveLast(&m, f);
        }
      }
    } else if (f->is_repeated()) {
      const int n = r.Below(6);
      for (int k = 0; k < n; ++k) {
        // Repeated fields are taken to be int32 or string; another element type would need its own
        // branch here.
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
          refl->AddInt32(&m, f, r.Int32());
        } else {
          refl->AddString(&m, f, r.Text());
        }
      }
    } else {
      fillItem(m, f, r);
    }
  }
  if (r.Chance(40)) {
    r.UnknownFields(*refl->MutableUnknownFields(&m));
  }
}

// Sets one single-valued field from its declared type. It serves plain fields as well as the key
// and value of a map entry.
void fillItem(Message& m, const FieldDescriptor* f, Random& r) {
  const Reflection* refl = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT32:
      refl->SetUInt32(&m, f, r.Uint32());
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      refl->SetInt32(&m, f, r.Int32());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      refl->SetInt64(&m, f, r.Int64());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      refl->SetString(&m, f, r.Text());
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // MutableMessage marks the field as present even if nothing inside it gets filled.
      fillRuntime(*refl->MutableMessage(&m, f), r);
      break;
    default:
      // A field type new to the schema fails the test here instead of silently going without
      // random content.
      FAIL() << "no random value for " << f->full_name();
  }
}

// ---- random content on our side, through the field tables

template <class V>
void fillValue(V& v, Random& r);

// The counterpart of fillRuntime for our records, with the same odds: a quarter of the fields stay
// at their defaults and two records in five carry unknown fields.
template <class M>
void fillOurs(M& m, Random& r) {
  lib::base::ForEachField(m, [&r](const auto&, auto& value) {
    if (!r.Chance(25)) {
      fillValue(value, r);
    }
  });
  if (r.Chance(40)) {
    google::protobuf::UnknownFieldSet set;
    r.UnknownFields(set);
    // Our records keep unknown fields as raw wire bytes, so the runtime's set is encoded straight
    // into that member.
    set.SerializeToString(&m.Unrecognized);
  }
}

// Picks the generator by the field's type at compile time. The order matters: whatever is neither
// a scalar, a string nor an optional is a map if it has a key_type and otherwise is treated as a
// vector, whose elements come back through this function.
template <class V>
void fillValue(V& v, Random& r) {
  if constexpr (std::is_same_v<V, std::uint32_t>) {
    v = r.Uint32();
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    v = r.Int32();
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    v = r.Int64();
  } else if constexpr (std::is_same_v<V, std::string>) {
    v = r.Text();
  } else if constexpr (std::is_same_v<V, std::optional<DataValue>>) {
    // One value in five stays absent, a state the runtime cannot hold in a map; absentValues
    // counts these later.
    if (r.Chance(80)) {
      fillOurs(v.emplace(), r);
    }
  } else if constexpr (requires { typename V::key_type; }) {
    const int n = r.Below(5);
    for (int i = 0; i < n; ++i) {
      typename V::key_type key{};
      typename V::mapped_type value{};
      fillValue(key, r);
      fillValue(value, r);
      // A repeated key replaces the earlier value, so the map may end up with fewer than n
      // entries.
      v.insert_or_assign(std::move(key), std::move(value));
    }
  } else {
    const int n = r.Below(6);
    for (int i = 0; i < n; ++i) {
      fillValue(v.emplace_back(), r);
    }
  }
}

// ---- our record against a runtime message, field by field

int fieldNumber(std::string_view tags) {
  // The number sits between the first two commas of the protobuf tag. For a tag beginning
  // "varint,3,opt" the parse starts at the 3 and stops at the next comma, giving 3.
  const std::string_view proto = lib::base::LookupTag(tags, "protobuf").value_or("");
  const std::size_t comma = proto.find(',');
  // Stays 0 when no digits are parsed, a number no field has, so the lookup in expectSame reports
  // it.
  int number = 0;
  std::from_chars(proto.data() + comma + 1, proto.data() + proto.size(), number);
  return number;
}

// Declared ahead because expectItem calls it for nested messages while its own body calls
// expectItem.
template <class M>
void expectSame(const M& ours, const Message& theirs);

template <class K>
K keyOf(const Message& entry) {
  const FieldDescriptor* f = entry.GetDescriptor()->map_key();
  if constexpr (std::is_same_v<K, std::string>) {
    return entry.GetReflection()->GetString(entry, f);
  } else {
    return entry.GetReflection()->GetInt32(entry, f);
  }
}

// Compares one single value, either a plain field or the value of a map entry. The runtime's
// getters return the default for an unset field, so unset and zero count as equal here.
template <class V>
void expectItem(const V& ours, const Message& theirs, const FieldDescriptor* f) {
  const Reflection* refl = theirs.GetReflection();
  if constexpr (std::is_same_v<V, std::uint32_t>) {
    EXPECT_EQ(ours, refl->GetUInt32(theirs, f)) << f->full_name();
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    EXPECT_EQ(ours, refl->GetInt32(theirs, f)) << f->full_name();
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    EXPECT_EQ(ours, refl->GetInt64(theirs, f)) << f->full_name();
  } else if constexpr (std::is_same_v<V, std::string>) {
    EXPECT_EQ(ours, refl->GetString(theirs, f)) << f->full_name();
  } else {
    // An absent message value is an empty one to the runtime.
    expectSame(ours ? *ours : DataValue{}, refl->GetMessage(theirs, f));
  }
}

// Compares in both directions: each of our fields must exist in the runtime's descriptor under the
// same number and name, and the final count shows that the schema has no field we lack. Unknown
// fields are compared as bytes.
template <class M>
void expectSame(const M& ours, const Message& theirs) {
  const auto* d = theirs.GetDescriptor();
  const Reflection* refl = theirs.GetReflection();
  int fields = 0;
  lib::base::ForEachField(ours, [&](const auto& field, const auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    ++fields;
    const FieldDescriptor* f = d->FindFieldByNumber(fieldNumber(field.tags));
    // Inside the lambda a failed ASSERT leaves only this field's check; the remaining fields are
    // still compared.
    ASSERT_NE(f, nullptr) << field.name;
    // The one name that differs in case between our record and the schema.
    EXPECT_EQ(f->name(), field.name == std::string_view("Table") ? "table" : field.name);
    if constexpr (requires { typename V::key_type; }) {
      ASSERT_TRUE(f->is_map());
      const int n = refl->FieldSize(theirs, f);
      // Equal sizes, together with every runtime key being found in our map, mean the key sets
      // match. Looking entries up by key makes their order irrelevant.
      EXPECT_EQ(value.size(), static_cast<std::size_t>(n)) << f->full_name();
      for (int i = 0; i < n; ++i) {
        const Message& entry = refl->GetRepeatedMessage(theirs, f, i);
        const auto it = value.find(keyOf<typename V::key_type>(entry));
        ASSERT_NE(it, value.end()) << f->full_name();
        expectItem(it->second, entry, entry.GetDescriptor()->map_value());
      }
    } else if constexpr (std::is_same_v<V, std::vector<std::int32_t>>) {
      std::vector<std::int32_t> got;
      for (int i = 0; i < refl->FieldSize(theirs, f); ++i) {
        got.push_back(refl->GetRepeatedInt32(theirs, f, i));
      }
      // List order is part of the content, so the vectors must match element by element.
      EXPECT_EQ(value, got) << f->full_name();
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      std::vector<std::string> got;
      for (int i = 0; i < refl->FieldSize(theirs, f); ++i) {
        got.push_back(refl->GetRepeatedString(theirs, f, i));
      }
      EXPECT_EQ(value, got) << f->full_name();
    } else {
      expectItem(value, theirs, f);
    }
  });
  EXPECT_EQ(fields, d->field_count());
  std::string unknown;
  refl->GetUnknownFields(theirs).SerializeToString(&unknown);
  EXPECT_EQ(ours.Unrecognized, unknown) << d->full_name();
}

// Counts the map values that our side holds as absent, and is 0 for every type but ReplyOpData.
template <class M>
int absentValues(const M& m) {
  if constexpr (std::is_same_v<M, ReplyOpData>) {
    int n = 0;
    for (const auto& [k, v] : m.Data) {
      n += v ? 0 : 1;
    }
    return n;
  } else {
    return 0;
  }
}

// The size of the record's largest map, not looking inside nested records. bucket_count tells hash
// maps apart from strings and vectors, which have a size too.
template <class M>
int mostEntries(const M& m) {
  int most = 0;
  lib::base::ForEachField(m, [&most](const auto&, const auto& value) {
    if constexpr (requires { value.bucket_count(); }) {
      most = std::max(most, static_cast<int>(value.size()));
    }
  });
  return most;
}

// Each pair joins one of our records with the generated class for the same message, and every
// typed test below runs once per pair.
template <class Pair>
class DifferentialTest : public testing::Test {};

using Pairs = testing::Types<
    std::pair<FromHall, ::protocol::FromHall>, std::pair<ToHall, ::protocol::ToHall>,
    std::pair<ToHallReply, ::protocol::ToHallReply>,
    std::pair<ReplyCommon, ::protocol::ReplyCommon>,
    std::pair<ArgSmsCaptcha, ::protocol::ArgSmsCaptcha>, std::pair<ArgKafka, ::protocol::ArgKafka>,
    std::pair<ArgPromotionUpdateData, ::protocol::ArgPromotionUpdateData>,
    std::pair<ArgSLS, ::protocol::ArgSLS>, std::pair<ArgWhereUser, ::protocol::ArgWhereUser>,
    std::pair<ReplyWhereUser, ::protocol::ReplyWhereUser>,
    std::pair<ArgCmdMsg, ::protocol::ArgCmdMsg>,
    std::pair<ArgAddUserRelation, ::protocol::ArgAddUserRelation>,
    std::pair<ArgGetProp, ::protocol::ArgGetProp>,
    std::pair<ReplyGetProp, ::protocol::ReplyGetProp>, std::pair<ArgOpData, ::protocol::ArgOpData>,
    std::pair<ReplyOpData, ::protocol::ReplyOpData>, std::pair<DataValue, ::protocol::DataValue>>;
TYPED_TEST_SUITE(DifferentialTest, Pairs);

// Starts from the runtime's bytes and checks decoding, size, text form, re-encoding, merging,
// discarding and reset. The order matters: Merge and everything after it change both messages in
// place, so the checks against `wire` must come before.
TYPED_TEST(DifferentialTest, RuntimeEncodingDecodesEqualWithOurs) {
  using Ours = typename TypeParam::first_type;
  using Theirs = typename TypeParam::second_type;
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    Random r(static_cast<std::uint64_t>(seed));
    Theirs theirs;
    fillRuntime(theirs, r);
    const std::string wire = theirs.SerializeAsString();

    Ours ours;
    ASSERT_TRUE(ours.Unmarshal(wire).Ok());
    expectSame(ours, theirs);
    EXPECT_EQ(ours.Size(), wire.size());
    EXPECT_EQ(ours.String(), theirs.ShortDebugString());

    auto back = ours.Marshal();
    ASSERT_TRUE(back.Ok());
    Theirs again;
    ASSERT_TRUE(again.ParseFromString(*back));
    // Compares content rather than bytes, so the order in which map entries were written does not
    // matter.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(theirs, again));
    if (mostEntries(ours) <= 1) {
      EXPECT_EQ(*back, wire);  // with no map order in play, the bytes are the same
    }

    std::string deterministic;
    // Deterministic mode fixes the order of map entries, so here the bytes must agree however many
    // entries there are.
    ASSERT_TRUE(ours.AppendMarshal(deterministic, true).Ok());
    std::string want;
    {
      // Both streams must be gone before `want` is read: the coded stream's destructor hands back
      // the unused end of its buffer, hence the inner scope.
      google::protobuf::io::StringOutputStream stream(&want);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      ASSERT_TRUE(theirs.SerializeToCodedStream(&coded));
    }
    EXPECT_EQ(deterministic, want);

    // Merge and dropping unknown fields agree with the runtime's own.
    Theirs other;
    // Draws on from the same generator, so the second message differs from the first yet still
    // follows from the seed.
    fillRuntime(other, r);
    Ours ourOther;
    ASSERT_TRUE(ourOther.Unmarshal(other.SerializeAsString()).Ok());
    ASSERT_TRUE(ours.Merge(ourOther).Ok());
    // By the runtime's rules lists are appended, so 1, 2 merged with 3 gives 1, 2, 3, while a map
    // entry with an existing key is replaced.
    theirs.MergeFrom(other);
    expectSame(ours, theirs);
    ours.DiscardUnknown();
    theirs.DiscardUnknownFields();
    expectSame(ours, theirs);

    ours.Reset();
    EXPECT_EQ(ours, Ours{});
  }
}

TYPED_TEST(DifferentialTest, OurEncodingDecodesEqualWithTheRuntime) {
  using Ours = typename TypeParam::first_type;
  using Theirs = typename TypeParam::second_type;
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    // The offset keeps these seeds, 1000003 to 1000302, apart from the 0 to 299 of the test above.
    Random r(static_cast<std::uint64_t>(seed) + 1000003);
    Ours ours;
    fillOurs(ours, r);
    auto wire = ours.Marshal();
    ASSERT_TRUE(wire.Ok());
    ASSERT_EQ(wire->size(), ours.Size());

    Theirs theirs;
    ASSERT_TRUE(theirs.ParseFromString(*wire));
    expectSame(ours, theirs);
    // The runtime writes an absent message value as an empty one: two bytes more per entry.
    EXPECT_EQ(theirs.ByteSizeLong(),
              ours.Size() + 2 * static_cast<std::size_t>(absentValues(ours)));

    Ours again;
    ASSERT_TRUE(again.Unmarshal(*wire).Ok());
    // Stricter than expectSame, which takes an absent message value for an empty one: after a
    // round trip through our own codec the records themselves must be equal.
    EXPECT_EQ(again, ours);
  }
}

TEST(DifferentialTest, PackedAndSingleElementsMixed) {
  // One generator runs through all rounds, so round 7 depends on the draws of rounds 0 to 6 and
  // cannot be replayed alone.
  Random r(99);
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<std::int32_t> want;
    std::string wire;
    // Alternate runs that the runtime packs with single unpacked elements written by hand.
    for (int part = 0; part < 4; ++part) {
      if (r.Chance(50)) {
        ::protocol::ArgGetProp run;
        const int n = 1 + r.Below(4);
        for (int i = 0; i < n; ++i) {
          run.add_dataids(r.Int32());
          // The message is new for each run, so index i is the element just added.
          want.push_back(run.dataids(i));
        }
        // Joining encoded messages end to end is valid wire format: repeated fields append in
        // order, so `want` is simply every value as generated.
        wire += run.SerializeAsString();
      } else {
        const std::int32_t v = r.Int32();
        want.push_back(v);
        // The tag of field 2 with wire type 0, a varint: 2 * 8 + 0 = 0x10.
        wire += '\x10';
        // A negative int32 is sign-extended to 64 bits on the wire, so -1 takes ten bytes.
        auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
        // ac 02.
        while (u >= 0x80) {
          wire += static_cast<char>((u & 0x7f) | 0x80);
          u >>= 7;
        }
        wire += static_cast<char>(u);
      }
    }
    ArgGetProp ours;
    ASSERT_TRUE(ours.Unmarshal(wire).Ok());
    EXPECT_EQ(ours.DataIDs, want);
    ::protocol::ArgGetProp theirs;
    ASSERT_TRUE(theirs.ParseFromString(wire));
    expectSame(ours, theirs);
  }
}

// What our decoder accepts, the runtime must decode to the same content.
template <class Ours, class Theirs>
void expectRefusedOrSame(std::string_view hexDigits) {
  SCOPED_TRACE(hexDigits);
  std::string data;
  // Two digits make one byte, so "0801" gives 08 01; an odd digit at the end would be ignored.
  for (std::size_t i = 0; i + 1 < hexDigits.size(); i += 2) {
    unsigned byte = 0;
    std::from_chars(hexDigits.data() + i, hexDigits.data() + i + 2, byte, 16);
    data.push_back(static_cast<char>(byte));
  }
  Ours ours;
  // A refusal passes. The check runs one way only and does not ask whether the runtime would have
  // accepted the bytes.
  if (!ours.Unmarshal(data).Ok()) {
    return;
  }
  Theirs theirs;
  ASSERT_TRUE(theirs.ParseFromString(data));
  expectSame(ours, theirs);
}

// Tags at the edges of their range. The runtime cuts a tag to 32 bits, so one whose field number
// is past 2^29-1 may read to it as a known field.
TEST(DifferentialTest, TagsAtTheEdgesOfTheirRange) {
  expectRefusedOrSame<ArgWhereUser, ::protocol::ArgWhereUser>("0801120464ffff0d888080801007");
  // The tag 88 80 80 80 10 holds 2^32 + 8, which is field number 2^29 + 1. Cut to 32 bits it
  // leaves 8, the tag of field 1 as a varint.
  expectRefusedOrSame<ArgWhereUser, ::protocol::ArgWhereUser>("888080801007");
  // An out-of-range tag inside a group, opened by 1b and closed by 1c, with an ordinary field 1
  // after it.
  expectRefusedOrSame<ArgWhereUser, ::protocol::ArgWhereUser>("1b8880808011071c0801");
  // The tag is 0xfffffff8, the highest legal field number, 2^29 - 1, as a varint.
  expectRefusedOrSame<ArgWhereUser, ::protocol::ArgWhereUser>("f8ffffff0f07");
  // Field 1 again, its tag 8 padded to five bytes by a final zero byte.
  expectRefusedOrSame<ArgWhereUser, ::protocol::ArgWhereUser>("888080800007");
  // The same kind of tag inside length-delimited data: one level down here and in the next case,
  // where it cuts to field 2, and two levels down in the last.
  expectRefusedOrSame<ReplyGetProp, ::protocol::ReplyGetProp>("0a080805888080801007");
  expectRefusedOrSame<ReplyGetProp, ::protocol::ReplyGetProp>("0a080805908080801007");
  expectRefusedOrSame<ReplyOpData, ::protocol::ReplyOpData>("0a0a08011206888080801007");
}

}  // namespace
}  // namespace sdk::protocol
