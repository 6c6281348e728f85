/*
 * Pins the message codecs to exact bytes, exact error texts and the schema registered with the
 * protobuf runtime. Encoding tests build a message, pass it through encoded(), which also holds
 * Marshal to the size that Size() predicts, and compare the result as hex. Decoding tests go the
 * other way: bytes() builds wire data by hand, Unmarshal reads it, and the fields, the kept
 * unknown bytes or the error are checked. The registration tests read the runtime's global
 * descriptor pool and the compressed schema that the messages carry. Otherwise the tests share no
 * state and can run in any order.
 */
#include "sdk/protocol/rpcdata.h"

#include <functional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "lib/zlib/zstream.h"
#include "sdk/protocol/wire.h"

namespace sdk::protocol {
namespace {

// Takes ints so that values such as 0xFF can stand in a braced list without a narrowing error.
// Zero bytes are kept, which a plain string literal would cut at.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    if (!out.empty()) {
      out += ' ';
    }
    // The cast matters where char is signed: 0x96 would be negative, and the shift would give a
    // negative index into kDigits. With it, 0x96 gives 9 and then 6.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Encodes and also checks that Size() equals the length produced, so each test that uses it covers
// the measuring code too. A failed Marshal marks the test as failed and yields an empty string.
template <class M>
std::string encoded(const M& m) {
  auto out = m.Marshal();
  EXPECT_TRUE(out.Ok());
  EXPECT_EQ(out->size(), m.Size());
  return out.Ok() ? *out : std::string();
}

TEST(EncodeTest, ByteVectors) {
  // A key whose value is absent. It must encode as the key alone (08 01), while a present but
  // empty DataValue adds a zero-length field (12 00).
  std::unordered_map<std::int32_t, std::optional<DataValue>> absent;
  absent[1] = std::nullopt;
  // Varints carry seven bits per byte, lowest first: 150 is 22 + 128, so 0x16 with the
  // continuation bit gives 96, then 01. Zero scalars and empty strings are left out as fields, yet
  // a zero inside a list or map entry is written. A negative 32-bit value is sign-extended to ten
  // bytes. Unrecognized bytes follow the known fields.
  const std::pair<std::string, std::string> cases[] = {
      {encoded(ArgWhereUser{}), ""},
      {encoded(ArgWhereUser{.UserID = 150}), "08 96 01"},
      {encoded(ArgGetProp{.UserID = 1, .DataIDs = {1, 2, 300}}), "08 01 12 04 01 02 AC 02"},
      {encoded(ArgGetProp{.DataIDs = {0}}), "12 01 00"},
      {encoded(ArgGetProp{.DataIDs = {-1}}), "12 0A FF FF FF FF FF FF FF FF FF 01"},
      {encoded(ReplyGetProp{.Data = {{5, 0}}}), "0A 04 08 05 10 00"},
      {encoded(ReplyOpData{.Data = absent}), "0A 02 08 01"},
      {encoded(ReplyOpData{.Data = {{1, DataValue{}}}}), "0A 04 08 01 12 00"},
      {encoded(ReplyOpData{.Data = {{1, DataValue{.Value = -1, .After = 2}}}}),
       "0A 11 08 01 12 0D 08 FF FF FF FF FF FF FF FF FF 01 18 02"},
      {encoded(ToHall{.Result = -1}), "38 FF FF FF FF FF FF FF FF FF 01"},
      {encoded(ArgOpData{.OpType = "op", .Ext = {"", "a"}}), "1A 02 6F 70 22 00 22 01 61"},
      {encoded(ArgSLS{.Table = "t", .Data = {{"", ""}}}), "0A 01 74 12 04 0A 00 12 00"},
      {encoded(ReplyWhereUser{.UserID = 1, .HallID = 2, .Session = "s"}), "08 01 10 02 22 01 73"},
      {encoded(ArgKafka{.Topic = "k", .Timestamp = 0xFFFFFFFF}), "0A 01 6B 18 FF FF FF FF 0F"},
      {encoded(FromHall{.UserID = 7, .FromHallData = "z", .Unrecognized = bytes({0x78, 0x01})}),
       "08 07 6A 01 7A 78 01"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(hex(got), want);
  }
}

TEST(EncodeTest, MarshalToAndSizedBuffer) {
  const ArgWhereUser m{.UserID = 150};
  std::string front(5, '.');
  // MarshalTo places the three bytes at the front of a larger buffer and MarshalToSizedBuffer
  // places them against its end. Both return the count, which tells the caller where the message
  // lies.
  auto n = m.MarshalTo(front);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(hex(front), "08 96 01 2E 2E");

  std::string back(5, '.');
  n = m.MarshalToSizedBuffer(back);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(hex(back), "2E 2E 08 96 01");

  std::string shortBuffer(2, '.');
  // The message needs three bytes and has two. Both calls must refuse before writing, so the dots
  // survive.
  EXPECT_EQ(m.MarshalTo(shortBuffer).Err(), ErrShortBuffer);
  EXPECT_EQ(m.MarshalToSizedBuffer(shortBuffer).Err(), ErrShortBuffer);
  EXPECT_EQ(shortBuffer, "..");

  std::string appended = "ab";
  // The encoding goes after what the string already holds; false asks for no particular map order.
  EXPECT_TRUE(m.AppendMarshal(appended, false).Ok());
  EXPECT_EQ(hex(appended), "61 62 08 96 01");
}

// The encoders fill exactly the room Size() measured, from its end; a disagreement between the two
// must show as an error and must not write outside the room, whichever way it goes.
TEST(EncodeTest, WriterCatchesAMeasuredSizeThatDisagrees) {
  struct Case {
    const char* name;
    std::size_t room;
    std::function<void(wire::Writer&)> encode;
    // What EncodeExactly must return: true only if the writes all fit and leave no byte of the
    // room unused.
    bool exact;
    const char* inside;  // the room afterwards
  };
  // Writing runs backwards, payload first, then length, then tag. With one byte short, 61 62 and
  // 02 fit and the tag 0A is refused, which leaves 02 61 62. With one byte over, the unused dot
  // stays at the front.
  const Case cases[] = {
      {"exact", 4, [](wire::Writer& w) { w.BytesField(0x0A, "ab"); }, true, "0A 02 61 62"},
      {"one byte short", 3, [](wire::Writer& w) { w.BytesField(0x0A, "ab"); }, false, "02 61 62"},
      {"one byte over", 5, [](wire::Writer& w) { w.BytesField(0x0A, "ab"); }, false,
       "2E 0A 02 61 62"},
      // A long varint that does not fit, then bytes that would: nothing after the first
      // refused write goes in, so no shorter encoding can pass as the whole.
      {"stops at the first miss", 3,
       [](wire::Writer& w) {
         // 1 << 21 needs 22 bits and therefore four varint bytes, one more than the room. The two
         // single bytes after it would fit, so they show that a refused write blocks later ones.
         w.Varint(1u << 21);
         w.Byte(0x08);
         w.Byte(0x08);
       },
       false, "2E 2E 2E"},
      {"empty", 0, [](wire::Writer& w) { w.Raw(""); }, true, ""},
      {"nothing to write", 1, [](wire::Writer&) {}, false, "2E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two guard bytes on each side of the room reveal a write outside it, before the start or past
    // the end.
    std::string buffer = "GG" + std::string(c.room, '.') + "GG";
    auto* begin = reinterpret_cast<std::uint8_t*>(buffer.data() + 2);
    EXPECT_EQ(wire::EncodeExactly(begin, c.room, c.encode), c.exact);
    EXPECT_EQ(buffer.substr(0, 2), "GG");
    EXPECT_EQ(buffer.substr(2 + c.room), "GG");
    EXPECT_EQ(hex(buffer.substr(2, c.room)), c.inside);
  }
}

// Keys sort as signed numbers, so -1 comes before 2 and 3 although its varint is the largest. Its
// entry is 0D, or 13 bytes long: a key tag, ten key bytes, a value tag and one value byte. The
// leading 78 is the x already in the string.
TEST(EncodeTest, DeterministicSortsMapEntries) {
  ReplyGetProp m{.Data = {{3, 30}, {-1, 10}, {2, 20}}};
  std::string out = "x";
  ASSERT_TRUE(m.AppendMarshal(out, true).Ok());
  EXPECT_EQ(hex(out),
            "78 0A 0D 08 FF FF FF FF FF FF FF FF FF 01 10 0A 0A 04 08 02 10 14 0A 04 08 03 10 1E");
}

// Our decoder takes any bytes in a string field; the runtime refuses invalid UTF-8 there and
// stops reading, which must not cost the fields after it.
TEST(EncodeTest, InvalidUtf8TextLosesNothing) {
  // The runtime logs a message when it meets invalid UTF-8; this silences the log until the test
  // ends.
  google::protobuf::LogSilencer quiet;
  ArgSLS m;
  ASSERT_TRUE(
      m.Unmarshal(bytes({0x0A, 0x02, 0xE5, 0xFF, 0x12, 0x04, 0x0A, 0x00, 0x12, 0x00})).Ok());
  ASSERT_EQ(m.Data.size(), 1u);

  std::string out = "x";
  EXPECT_FALSE(m.AppendMarshal(out, true).Ok());
  // For text the runtime refuses, the output falls back to field numbers and octal escapes: E5 is
  // 345 and FF is 377. The map entry after the bad string must still appear.
  EXPECT_EQ(m.String(), "1: \"\\345\\377\" 2 { 1: \"\" 2: \"\" }");
  // Valid text still goes through the runtime.
  m.Table = "t";
  // AppendMarshal adds to its target, so leftovers from the failed call would spoil the
  // comparison.
  out.clear();
  ASSERT_TRUE(m.AppendMarshal(out, true).Ok());
  EXPECT_EQ(hex(out), "0A 01 74 12 04 0A 00 12 00");
}

TEST(DecodeTest, UnknownFieldsAreKeptAndWrittenAgain) {
  ArgWhereUser m;
  // 18 is field 3 as a varint (3 << 3 | 0), which ArgWhereUser does not declare. Its tag and value
  // are kept as raw bytes.
  ASSERT_TRUE(m.Unmarshal(bytes({0x08, 0x01, 0x18, 0x05})).Ok());
  EXPECT_EQ(m.UserID, 1u);
  EXPECT_EQ(m.Unrecognized, bytes({0x18, 0x05}));
  EXPECT_EQ(hex(encoded(m)), "08 01 18 05");

  // Every wire type, a nested group among them, in the order met.
  const std::string unknown =
      bytes({0x11, 1,    2,    3,    4,    5,    6,    7, 8, 0x1A, 0x01, 0x41,
             0x23, 0x28, 0x01, 0x2B, 0x2C, 0x24, 0x2D, 1, 2, 3,    4});
  ArgWhereUser other;
  // The known field comes last in the input but is written first, because the unknown bytes are
  // kept as one run and put after the known fields.
  ASSERT_TRUE(other.Unmarshal(unknown + bytes({0x08, 0x02})).Ok());
  EXPECT_EQ(other.Unrecognized, unknown);
  EXPECT_EQ(hex(encoded(other)), hex(bytes({0x08, 0x02}) + unknown));

  // The largest field number, whose tag takes five bytes, is unknown like any other.
  ArgWhereUser last;
  // The five tag bytes decode to 0xFFFFFFF8, which is field 536870911 with wire type 0; 07 is its
  // value.
  ASSERT_TRUE(last.Unmarshal(bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x07})).Ok());
  EXPECT_EQ(hex(last.Unrecognized), "F8 FF FF FF 0F 07");
}

TEST(DecodeTest, ScalarsLastWinsListsAppendMapsReplace) {
  // The list starts with 9 to show that decoding appends to existing elements. Elements 1 and 2
  // arrive packed (tag 12) and 3 arrives alone (tag 10); both forms are accepted. UserID comes
  // twice and the later 6 wins. The last map entry replaces key 1 and carries an undeclared field
  // 3 (18 09), which is skipped.
  ArgGetProp m{.DataIDs = {9}};
  const std::string data = bytes({0x12, 0x02, 0x01, 0x02, 0x10, 0x03, 0x08, 0x05,
                                  0x08, 0x06, 0x1A, 0x04, 0x08, 0x01, 0x10, 0x02,  // {1: 2}
                                  0x1A, 0x02, 0x10, 0x07,  // key missing: {0: 7}
                                  0x1A, 0x06, 0x08, 0x01, 0x18, 0x09, 0x10, 0x03});  // {1: 3}
  ASSERT_TRUE(m.Unmarshal(data).Ok());
  EXPECT_EQ(m.UserID, 6u);
  EXPECT_EQ(m.DataIDs, (std::vector<std::int32_t>{9, 1, 2, 3}));
  EXPECT_EQ(m.Data, (std::unordered_map<std::int32_t, std::int64_t>{{1, 3}, {0, 7}}));

  ArgWhereUser wide;  // a 32-bit field keeps the low 32 bits of a ten-byte varint
  ASSERT_TRUE(
      wide.Unmarshal(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
          .Ok());
  EXPECT_EQ(wide.UserID, 0xFFFFFFFFu);

  // The first entry has only a key, so key 4 maps to an empty optional. The second holds a nested
  // message with field 2 set to 3, which is Before.
  ReplyOpData reply;
  ASSERT_TRUE(reply
                  .Unmarshal(bytes(
                      {0x0A, 0x02, 0x08, 0x04, 0x0A, 0x06, 0x08, 0x05, 0x12, 0x02, 0x10, 0x03}))
                  .Ok());
  ASSERT_EQ(reply.Data.size(), 2u);
  EXPECT_FALSE(reply.Data.at(4).has_value());
  EXPECT_EQ(reply.Data.at(5), (DataValue{.Before = 3}));
  // OrEmpty lets an absent value be read through the getters as if it were a default DataValue,
  // giving 0 here.
  EXPECT_EQ(OrEmpty(reply.Data.at(4)).GetBefore(), 0);
  EXPECT_EQ(OrEmpty(reply.Data.at(5)).GetBefore(), 3);
}

TEST(DecodeTest, ErrorTexts) {
  using Decode = std::function<lib::base::Error(const std::string&)>;
  // Hides the message type behind one function signature so a single table can drive several
  // messages. Each call decodes into a new copy, because the captured prototype is const and a
  // failed decode leaves partial fields behind.
  const auto with = [](auto prototype) -> Decode {
    return [prototype](const std::string& data) {
      auto fresh = prototype;
      return fresh.Unmarshal(data);
    };
  };
  const Decode whereUser = with(ArgWhereUser{});
  const Decode getProp = with(ArgGetProp{});
  const Decode cmdMsg = with(ArgCmdMsg{});
  const Decode opData = with(ReplyOpData{});
  const Decode fromHall = with(FromHall{});
  const Decode sls = with(ArgSLS{});
  // Holds nine FF bytes, each with its continuation bit set. A case that adds 01 completes a
  // ten-byte varint of all ones, which is -1 as a length; adding FF 01 makes eleven bytes and
  // overflows.
  const std::string tenOnes(9, '\xFF');
  struct Case {
    const char* name;
    // A reference, so it has to bind to one of the named decoders above, which outlive the table.
    const Decode& decode;
    std::string data;
    std::string want;
  };
  // Field numbers print as signed 32-bit: 80 80 80 80 40 is 2^34, and shifted right by 3 gives
  // 2^31, shown as -2147483648. Faults inside a map entry name the enclosing message, while those
  // in a nested message name DataValue. An end-group tag is reported before field 0 is. Eight FF
  // and 7F form the largest positive length, which overflows once the position is added and so
  // counts as negative.
  const Case cases[] = {
      {"tag only", whereUser, bytes({0x08}), "unexpected EOF"},
      {"tag 0", whereUser, bytes({0x00}), "proto: ArgWhereUser: illegal tag 0 (wire type 0)"},
      {"tag 0 from hall", fromHall, bytes({0x02}), "proto: FromHall: illegal tag 0 (wire type 2)"},
      {"negative field number", whereUser, bytes({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: ArgWhereUser: illegal tag -2147483648 (wire type 0)"},
      // Tags past 32 bits: the runtime would read these as field 1.
      {"field number past 2^29-1", whereUser, bytes({0x88, 0x80, 0x80, 0x80, 0x10, 0x07}),
       "proto: ArgWhereUser: illegal tag 536870913 (wire type 0)"},
      {"field number past 2^29-1 in a map entry", getProp,
       bytes({0x1A, 0x08, 0x08, 0x05, 0x88, 0x80, 0x80, 0x80, 0x10, 0x07}),
       "proto: ArgGetProp: illegal tag 536870913 (wire type 0)"},
      {"field number past 2^29-1 in a nested message", opData,
       bytes({0x0A, 0x0A, 0x08, 0x01, 0x12, 0x06, 0x88, 0x80, 0x80, 0x80, 0x10, 0x07}),
       "proto: DataValue: illegal tag 536870913 (wire type 0)"},
      {"field number past 2^29-1 in a group", whereUser,
       bytes({0x1B, 0x88, 0x80, 0x80, 0x80, 0x11, 0x07, 0x1C}),
       "proto: ArgWhereUser: illegal tag 570425345 (wire type 0)"},
      {"tag 0 in a map entry", getProp, bytes({0x1A, 0x04, 0x08, 0x05, 0x00, 0x01}),
       "proto: ArgGetProp: illegal tag 0 (wire type 0)"},
      {"tag 0 in a group", whereUser, bytes({0x1B, 0x00, 0x01, 0x1C}),
       "proto: ArgWhereUser: illegal tag 0 (wire type 0)"},
      {"end group", whereUser, bytes({0x0C}),
       "proto: ArgWhereUser: wiretype end group for non-group"},
      {"end group before field 0", whereUser, bytes({0x04}),
       "proto: ArgWhereUser: wiretype end group for non-group"},
      {"wrong wire type", whereUser, bytes({0x0A, 0x00}),
       "proto: wrong wireType = 2 for field UserID"},
      {"wrong wire type 7", whereUser, bytes({0x0F}), "proto: wrong wireType = 7 for field UserID"},
      {"wrong wire type bytes", fromHall, bytes({0x68, 0x01}),
       "proto: wrong wireType = 0 for field FromHallData"},
      {"wrong wire type table", sls, bytes({0x08, 0x01}),
       "proto: wrong wireType = 0 for field Table"},
      {"wrong wire type list", getProp, bytes({0x15, 0, 0, 0, 0}),
       "proto: wrong wireType = 5 for field DataIDs"},
      {"wrong wire type map", getProp, bytes({0x18, 0x01}),
       "proto: wrong wireType = 0 for field Data"},
      {"eleven-byte value", whereUser, "\x08" + tenOnes + "\xFF\x01", "proto: integer overflow"},
      {"eleven-byte tag", whereUser, std::string(10, '\x80') + "\x01", "proto: integer overflow"},
      {"ten-byte varint cut", whereUser, "\x08" + tenOnes, "unexpected EOF"},
      {"length past end", cmdMsg, bytes({0x12, 0x05, 0x61}), "unexpected EOF"},
      {"negative length", cmdMsg, "\x12" + tenOnes + "\x01",
       "proto: negative length found during unmarshaling"},
      {"length overflows position", cmdMsg, "\x12" + std::string(8, '\xFF') + "\x7F",
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", whereUser, bytes({0x1E}), "proto: illegal wireType 6"},
      {"unknown fixed64 cut", whereUser, bytes({0x19, 1, 2, 3}), "unexpected EOF"},
      {"unknown fixed32 cut", whereUser, bytes({0x1D, 1, 2}), "unexpected EOF"},
      {"unknown bytes cut", whereUser, bytes({0x1A, 0x03, 1}), "unexpected EOF"},
      {"group never closed", whereUser, bytes({0x1B, 0x08, 0x01}), "unexpected EOF"},
      {"end group inside a map entry", getProp, bytes({0x1A, 0x01, 0x1C}),
       "proto: unexpected end of group"},
      {"map entry cut in its key", getProp, bytes({0x1A, 0x01, 0x08}), "unexpected EOF"},
      {"map key runs past its entry", getProp, bytes({0x1A, 0x02, 0x08, 0x80, 0x01}),
       "unexpected EOF"},
      {"map entry past end", getProp, bytes({0x1A, 0x04, 0x08, 0x01}), "unexpected EOF"},
      {"packed run cut", getProp, bytes({0x12, 0x01, 0x80, 0x01}), "unexpected EOF"},
      {"nested message", opData, bytes({0x0A, 0x05, 0x08, 0x01, 0x12, 0x01, 0x0C}),
       "proto: DataValue: wiretype end group for non-group"},
      {"nested wrong wire type", opData, bytes({0x0A, 0x06, 0x08, 0x01, 0x12, 0x02, 0x0A, 0x00}),
       "proto: wrong wireType = 2 for field Value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.data).Message(), c.want);
  }
}

TEST(DecodeTest, SharedErrorsAndPartialResults) {
  ArgWhereUser m;
  // Compares whole errors with the shared constants, not just their texts, so callers may test for
  // them with ==.
  EXPECT_EQ(m.Unmarshal(bytes({0x08, 0x05, 0x08})), ErrUnexpectedEOF);
  EXPECT_EQ(m.UserID, 5u);  // decoded before the fault: kept
  EXPECT_EQ(ArgCmdMsg{}.Unmarshal("\x12" + std::string(9, '\xFF') + "\x01"), ErrInvalidLength);
  // No varint may run past ten bytes; eleven continuation bytes overflow before the missing end is
  // noticed.
  EXPECT_EQ(ArgWhereUser{}.Unmarshal(std::string(11, '\x80')), ErrIntOverflow);
  EXPECT_EQ(ArgGetProp{}.Unmarshal(bytes({0x1A, 0x01, 0x1C})), ErrUnexpectedEndOfGroup);
}

TEST(MessageTest, ResetClearsEverything) {
  ArgOpData m;
  // Fills the message by decoding, with each field set and an unknown field 6 (30 01), so that a
  // member forgotten by Reset shows up below.
  ASSERT_TRUE(m.Unmarshal(encoded(ArgOpData{.UserID = 1,
                                            .Options = 2,
                                            .OpType = "consume",
                                            .Ext = {"a"},
                                            .Data = {{1, 2}},
                                            .Unrecognized = bytes({0x30, 0x01})}))
                  .Ok());
  EXPECT_EQ(m.GetOpType(), "consume");
  m.Reset();
  // Equality covers the unrecognized bytes too, and a size of zero confirms that none are left to
  // be written.
  EXPECT_EQ(m, ArgOpData{});
  EXPECT_EQ(m.Size(), 0u);
}

TEST(MessageTest, TextFormAndMerge) {
  EXPECT_EQ((ArgWhereUser{.UserID = 150}).String(), "UserID: 150");
  EXPECT_EQ((ReplyGetProp{.Data = {{5, 0}}}).String(), "Data { key: 5 value: 0 }");
  // Text output uses the schema's field name, table in lower case, rather than the C++ member
  // name.
  EXPECT_EQ((ArgSLS{.Table = "t"}).String(), "table: \"t\"");
  EXPECT_EQ(ArgWhereUser{}.String(), "");

  // Merge follows decoding rules. OpType and UserID are unset in the source, so they are never
  // encoded and the old values stay. Ext grows from x to x, y, and key 2 changes from 2 to 5 while
  // key 1 is untouched.
  ArgOpData into{.UserID = 1, .OpType = "a", .Ext = {"x"}, .Data = {{1, 1}, {2, 2}}};
  ASSERT_TRUE(
      into.Merge(
              ArgOpData{.Options = 3, .Ext = {"y"}, .Data = {{2, 5}}, .Unrecognized = "\x30\x01"})
          .Ok());
  EXPECT_EQ(into, (ArgOpData{.UserID = 1,
                             .Options = 3,
                             .OpType = "a",
                             .Ext = {"x", "y"},
                             .Data = {{1, 1}, {2, 5}},
                             .Unrecognized = "\x30\x01"}));
  into.DiscardUnknown();
  EXPECT_TRUE(into.Unrecognized.empty());

  // Discarding must reach into map values: the nested 20 01 goes, yet the value itself stays
  // present, hence the final 12 00.
  ReplyOpData nested{.Data = {{1, DataValue{.Unrecognized = "\x20\x01"}}}};
  nested.DiscardUnknown();
  EXPECT_EQ(hex(encoded(nested)), "0A 04 08 01 12 00");
}

// Merging decodes other's encoding, its unrecognised bytes included: bytes that are not wire data
// fail the merge, and the fields before them are merged all the same.
TEST(MessageTest, MergeReportsUnrecognisedBytesThatAreNotWireData) {
  // These bytes are written after the encoded UserID, so the decoder meets them last. That is why
  // UserID already reads 2 when the error comes back, and why 0A 00 is reported as field 1 with a
  // wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {bytes({0x18}), "unexpected EOF"},
      {bytes({0x1C}), "proto: ArgWhereUser: wiretype end group for non-group"},
      {bytes({0x00}), "proto: ArgWhereUser: illegal tag 0 (wire type 0)"},
      {bytes({0x0A, 0x00}), "proto: wrong wireType = 2 for field UserID"},
      {bytes({0x1B, 0x08, 0x01}), "unexpected EOF"},  // a group that never ends
  };
  for (const auto& [unrecognized, want] : cases) {
    SCOPED_TRACE(hex(unrecognized));
    ArgWhereUser into{.UserID = 1};
    const lib::base::Error err =
        into.Merge(ArgWhereUser{.UserID = 2, .Unrecognized = unrecognized});
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(into.UserID, 2u);
  }
  ArgWhereUser into{.UserID = 1};
  // The source's UserID is zero and is not encoded, so 1 survives; the well-formed unknown field
  // is carried over.
  EXPECT_TRUE(into.Merge(ArgWhereUser{.Unrecognized = bytes({0x18, 0x05})}).Ok());
  EXPECT_EQ(into, (ArgWhereUser{.UserID = 1, .Unrecognized = bytes({0x18, 0x05})}));
}

TEST(RegistrationTest, MessagesEntriesAndFileAreRegistered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The order is significant: a name's position must equal the message's index in the schema file,
  // the same index that Descriptor() returns as its path.
  const char* messages[] = {"FromHall",
                            "ToHall",
                            "ToHallReply",
                            "ReplyCommon",
                            "ArgSmsCaptcha",
                            "ArgKafka",
                            "ArgPromotionUpdateData",
                            "ArgSLS",
                            "ArgWhereUser",
                            "ReplyWhereUser",
                            "ArgCmdMsg",
                            "ArgAddUserRelation",
                            "ArgGetProp",
                            "ReplyGetProp",
                            "ArgOpData",
                            "ReplyOpData",
                            "DataValue"};
  // Loading our records pulls in the runtime's registration.
  EXPECT_FALSE(FromHall::Descriptor().first.empty());
  const auto* file = pool->FindFileByName("rpcdata.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "protocol");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->message_type_count(), 17);
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(messages[i]);
    const auto* d = pool->FindMessageTypeByName(std::string("protocol.") + messages[i]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->index(), i);
    for (int f = 0; f < d->field_count(); ++f) {
      EXPECT_EQ(d->field(f)->json_name(), d->field(f)->name());
    }
  }
  // The schema compiler turns a map field into a nested message named after the field plus Entry.
  // Each must be registered and flagged as a map entry for the runtime to treat the field as a
  // map.
  for (const char* entry : {"FromHall.HallOperatedPropsEntry", "ToHall.HallOperatedPropsEntry",
                            "ToHall.PropsToOperateEntry", "ArgPromotionUpdateData.DataEntry",
                            "ArgSLS.DataEntry", "ArgGetProp.DataEntry", "ReplyGetProp.DataEntry",
                            "ArgOpData.DataEntry", "ReplyOpData.DataEntry"}) {
    SCOPED_TRACE(entry);
    const auto* d = pool->FindMessageTypeByName(std::string("protocol.") + entry);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->options().map_entry());
  }
  EXPECT_TRUE(pool->FindFieldByName("protocol.ArgGetProp.DataIDs")->is_packed());

  // Serializing the options and parsing them into an UnknownFieldSet exposes the custom options by
  // number, with no need for their extension types.
  google::protobuf::UnknownFieldSet options;
  ASSERT_TRUE(options.ParseFromString(file->options().SerializeAsString()));
  std::map<int, std::uint64_t> flags;
  for (int i = 0; i < options.field_count(); ++i) {
    flags[options.field(i).number()] = options.field(i).varint();
  }
  // Comparing the whole map means that an additional option fails the test as well as a missing or
  // changed one.
  EXPECT_EQ(flags, (std::map<int, std::uint64_t>{{63017, 1}, {63018, 1}, {63020, 1}, {63027, 0}}));
}

TEST(RegistrationTest, DescriptorIsTheGzippedFile) {
  // Returns the compressed schema and the path to the message in it: ArgOpData is at index 14 and
  // DataValue at 16, counting from zero.
  const auto [compressed, path] = ArgOpData::Descriptor();
  EXPECT_EQ(path, std::vector<int>{14});
  EXPECT_EQ(DataValue::Descriptor().second, std::vector<int>{16});
  ASSERT_GE(compressed.size(), 2u);
  // 1F 8B are the two bytes that open a gzip stream.
  EXPECT_EQ(hex(compressed.substr(0, 2)), "1F 8B");

  const auto inflated = lib::zlib::Gunzip(compressed);
  ASSERT_TRUE(inflated.Ok()) << inflated.Err().Message();
  const std::string& raw = *inflated;

  google::protobuf::FileDescriptorProto file;
  // Parsing the inflated bytes directly checks the embedded schema itself, without going through
  // the descriptor pool.
  ASSERT_TRUE(file.ParseFromString(raw));
  EXPECT_EQ(file.name(), "rpcdata.proto");
  EXPECT_EQ(file.package(), "protocol");
  EXPECT_EQ(file.syntax(), "proto3");
  // This stops the test if the count is off, because the lines below index messages 14, 9 and 7.
  ASSERT_EQ(file.message_type_size(), 17);
  EXPECT_EQ(file.message_type(14).name(), "ArgOpData");
  EXPECT_EQ(file.message_type(9).field(2).number(), 4);  // ReplyWhereUser has no field 3
  EXPECT_EQ(file.message_type(7).field(0).name(), "table");
}

}  // namespace
}  // namespace sdk::protocol
