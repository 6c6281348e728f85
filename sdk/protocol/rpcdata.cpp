/*
 * Implements size, encode, decode, reset and merge for the rpcdata messages with one set of
 * templates that walk each record's Schema table at compile time. Encoding takes two passes:
 * sizeOf measures the message, then encode fills exactly that many bytes from the end towards the
 * front, so the sizing and writing branches must agree byte for byte. Decoding loops over tags,
 * sends each to the matching table entry and keeps the bytes of fields the table lacks in
 * Unrecognized. Nested messages re-enter the same templates through map values. A macro at the end
 * gives every record its member functions as thin calls into these templates.
 */
#include "sdk/protocol/rpcdata.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "sdk/protocol/runtime.h"
#include "sdk/protocol/wire.h"

namespace sdk::protocol {

using wire::kBytes;
using wire::SizeBytesField;
using wire::SizeVarint;
using wire::Tag;

namespace {

// ---- one generic codec, driven by each message's field table

template <class M>
concept HasSchema = requires {
  typename M::Schema;
};

// True only for an optional holding a record with a Schema; the item helpers below use it to
// choose recursion over the plain scalar and text codec.
template <class V>
inline constexpr bool kIsMessageValue = false;
template <HasSchema M>
inline constexpr bool kIsMessageValue<std::optional<M>> = true;

// Declared ahead of their definitions because sizeItem, putItem and readItem call them for nested
// messages, while they in turn reach those helpers through the field functions.
template <HasSchema M>
std::size_t sizeOf(const M& m);
template <HasSchema M>
void encode(wire::Writer& w, const M& m);
template <HasSchema M>
bool decode(wire::Reader& r, M& m);

// The varint payload of a scalar. Protocol buffers send a negative int32 as its 64-bit sign
// extension, so -1 takes ten bytes, while a uint32 widens with zeros and takes at most five.
// Sizing and writing both go through here, which keeps their lengths equal.
template <class V>
constexpr std::uint64_t varintOf(V v) {
  if constexpr (std::is_same_v<V, std::int32_t>) {
    return wire::Extend(v);
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// Map keys and values, fields 1 and 2 of an entry; an absent message value is not written.
template <class V>
std::size_t sizeItem(const V& v) {
  if constexpr (kIsMessageValue<V>) {
    return v ? SizeBytesField(sizeOf(*v)) : 0;
  } else {
    return wire::SizeItem(v);
  }
}
template <class V>
void putItem(wire::Writer& w, wire::FieldNumber field, const V& v) {
  if constexpr (kIsMessageValue<V>) {
    if (v) {
      // The writer moves towards the front, so the position before the payload is written marks
      // the payload's end. Close needs it to work out the length it puts in front, followed by the
      // tag.
      const std::uint8_t* valueEnd = w.Position();
      encode(w, *v);
      w.Close(Tag(field, kBytes), valueEnd);
    }
  } else {
    w.Item(field, v);
  }
}
template <class V>
bool readItem(wire::Reader& r, V& v) {
  if constexpr (kIsMessageValue<V>) {
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (!r.Length(b, e)) {
      return false;
    }
    // Starts from a fresh record, so whatever v held is replaced, not merged into. A zero-length
    // value still leaves v present, with every field at its default.
    v.emplace();
    // A nested message reports faults under its own name, positions counted from its own start.
    wire::Reader nested(b, e, b, V::value_type::Schema::kName, r.Failed());
    // The nested reader was given the outer reader's failure record, so a fault found at any depth
    // reaches unmarshal through the plain false returned here.
    return decode(nested, *v);
  } else {
    return r.Item(v);
  }
}

// Encoded length of one field, tag included. Its branches mirror putField one for one; a change to
// what either of them skips or writes must be made in both, or encodeInto reports a size mismatch.
template <class F, class M>
std::size_t sizeField(const M& m) {
  using V = typename F::Value;
  const V& v = m.*F::kMember;
  if constexpr (std::is_integral_v<V>) {
    // Zero is left off the wire. Otherwise 1 counts the tag byte, which suffices for field numbers
    // up to 15 (15 << 3 | 2 is 122), while 16 would give 128 and need two. A UserID of 300 takes 1
    // + 2 = 3 bytes.
    return v == 0 ? 0 : 1 + SizeVarint(varintOf(v));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return v.empty() ? 0 : SizeBytesField(v.size());
  } else if constexpr (F::kPacked) {
    // Packed list: one tag and one length for the whole run. DataIDs {1, 300} has a payload of 1 +
    // 2 = 3 bytes, so the field takes 1 + 1 + 3 = 5.
    std::size_t n = 0;
    for (std::int32_t x : v) {
      n += SizeVarint(wire::Extend(x));
    }
    return v.empty() ? 0 : SizeBytesField(n);
  } else if constexpr (wire::kIsMap<V>) {
    std::size_t n = 0;
    for (const auto& [key, value] : v) {
      // Each map entry is framed like a small message of its own. Key 5 with value 300 needs 2 + 3
      // = 5 bytes, and the entry's tag and length bring it to 7.
      const std::size_t entry = sizeItem(key) + sizeItem(value);
      n += 1 + SizeVarint(entry) + entry;
    }
    return n;
  } else {
    // Repeated strings each carry their own tag and length. Empty elements are counted too, since
    // skipping them would change the list's length after a round trip.
    std::size_t n = 0;
    for (const std::string& s : v) {
      n += SizeBytesField(s.size());
    }
    return n;
  }
}

// Writes one field; the writer fills the buffer back to front, so lists go last element first.
template <class F, class M>
void putField(wire::Writer& w, const M& m) {
  using V = typename F::Value;
  const V& v = m.*F::kMember;
  if constexpr (std::is_integral_v<V>) {
    if (v != 0) {
      w.VarintField(F::kTag, varintOf(v));
    }
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!v.empty()) {
      w.BytesField(F::kTag, v);
    }
  } else if constexpr (F::kPacked) {
    if (!v.empty()) {
      // Elements are written in reverse so that they read forwards, and Close then frames the
      // whole run. The emptiness check above keeps an empty list from producing a tag with length
      // zero.
      const std::uint8_t* runEnd = w.Position();
      for (auto it = v.rbegin(); it != v.rend(); ++it) {
        w.Varint(wire::Extend(*it));
      }
      w.Close(F::kTag, runEnd);
    }
  } else if constexpr (wire::kIsMap<V>) {
    // Entries are visited forwards because an unordered_map has no order to preserve. Within an
    // entry the value is written before the key, so that the key comes first in the finished
    // bytes.
    for (const auto& [key, value] : v) {
      const std::uint8_t* entryEnd = w.Position();
      putItem(w, 2, value);
      putItem(w, 1, key);
      w.Close(F::kTag, entryEnd);
    }
  } else {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      w.BytesField(F::kTag, *it);
    }
  }
}

// Reads one occurrence of a field whose tag has already been consumed. The wire type and the
// field's name go to the reader along with the destination, and false means the reader has met a
// fault.
template <class F, class M>
bool readField(wire::Reader& r, int type, M& m) {
  using V = typename F::Value;
  V& v = m.*F::kMember;
  if constexpr (std::is_integral_v<V>) {
    return r.VarintAs(type, F::kName, v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return r.Bytes(type, F::kName, v);
  } else if constexpr (F::kPacked) {
    return r.Int32List(type, F::kName, v);
  } else if constexpr (wire::kIsMap<V>) {
    // The callback lets the map reader decode values that are nested messages, which need the
    // recursion in readItem.
    return r.MapEntry(type, F::kName, v, [](wire::Reader& entry, typename V::mapped_type& value) {
      return readItem(entry, value);
    });
  } else {
    return r.AppendBytes(type, F::kName, v);
  }
}

// The unnamed tuple pointer only carries the field types for deduction and is never dereferenced.
// The fold starts from the unrecognised bytes, which are stored with their tags and so need no
// framing.
template <class M, class... F>
std::size_t sizeFields(const M& m, std::tuple<F...>*) {
  return (sizeField<F>(m) + ... + m.Unrecognized.size());
}

// Last field first, so every length is known when its prefix is written.
template <class M, class Fields, std::size_t... I>
void putFields(wire::Writer& w, const M& m, std::index_sequence<I...>) {
  // Written first because the buffer fills from its end: the unrecognised bytes thus follow all
  // known fields. The fold then reverses the table; with 13 fields, I = 0 picks index 12 and I =
  // 12 picks index 0.
  w.Raw(m.Unrecognized);
  (putField<std::tuple_element_t<sizeof...(I) - 1 - I, Fields>>(w, m), ...);
}

// The field the tag names, or the unrecognised bytes when the table has no such number.
template <class M, class... F>
bool readAny(wire::Reader& r, std::int32_t field, int type, M& m, std::tuple<F...>*) {
  bool ok = true;
  // The comma expression yields true whenever the number matches, so the fold stops there and a
  // failed read is kept in ok instead of passing for an unknown field. In ReplyWhereUser, whose
  // table holds 1, 2 and 4, field 3 matches nothing and goes to Unknown.
  const bool known = ((field == F::kNumber && (ok = readField<F>(r, type, m), true)) || ...);
  return known ? ok : r.Unknown(m.Unrecognized);
}

template <HasSchema M>
std::size_t sizeOf(const M& m) {
  return sizeFields(m, static_cast<typename M::Schema::Fields*>(nullptr));
}

template <HasSchema M>
void encode(wire::Writer& w, const M& m) {
  using Fields = typename M::Schema::Fields;
  putFields<M, Fields>(w, m, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// Applies fields in the order they arrive until the reader is exhausted. Empty input succeeds and
// leaves m as it was.
template <HasSchema M>
bool decode(wire::Reader& r, M& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type) ||
        !readAny(r, field, type, m, static_cast<typename M::Schema::Fields*>(nullptr))) {
      return false;
    }
  }
  return true;
}

// ---- the operations every message shares

template <class V>
void clearValue(V& v) {
  if constexpr (std::is_arithmetic_v<V>) {
    v = 0;
  } else {
    v.clear();  // keeps the storage for the next decode
  }
}

// Unrecognized is not in any Schema table, so the walk over the fields does not reach it and it
// needs its own clear.
template <class M>
void resetMessage(M& m) {
  lib::base::ForEachField(m, [](const auto&, auto& value) { clearValue(value); });
  m.Unrecognized.clear();
}

// Nested messages are looked for only as map values, the one shape the codec supports for them. A
// new kind of nested field would need a branch here as well as in the field functions.
template <class M>
void discardUnknown(M& m) {
  m.Unrecognized.clear();
  lib::base::ForEachField(m, [](const auto&, auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (wire::kIsMap<V>) {
      if constexpr (kIsMessageValue<typename V::mapped_type>) {
        for (auto& [key, nested] : value) {
          if (nested) {
            nested->DiscardUnknown();
          }
        }
      }
    }
  });
}

// Encodes `m` into exactly the n bytes at `begin`, which sizeOf(m) measured. Were the two ever to
// disagree, the writer stops at `begin` and the mismatch is reported instead of a corrupt
// encoding.
template <class M>
lib::base::Error encodeInto(const M& m, char* begin, std::size_t n) {
  if (!wire::EncodeExactly(reinterpret_cast<std::uint8_t*>(begin), n,
                           [&m](wire::Writer& w) { encode(w, m); })) {
    return ErrSizeMismatch;
  }
  return {};
}

template <class M>
lib::base::Result<std::string> marshal(const M& m) {
  // Encoded where the result holds it, and that one object returned: a short encoding is not
  // copied on the way out.
  lib::base::Result<std::string> out = std::string(sizeOf(m), '\0');
  if (auto err = encodeInto(m, out->data(), out->size()); !err.Ok()) {
    out = err;
  }
  return out;
}

// Places the encoding at the tail: with a 10-byte buffer and n = 4 it starts at offset 6. The
// returned count lets the caller find that start. Room is checked before anything is written.
template <class M>
lib::base::Result<std::size_t> marshalToSizedBuffer(const M& m, std::span<char> buffer) {
  const std::size_t n = sizeOf(m);
  if (buffer.size() < n) {
    return ErrShortBuffer;
  }
  if (auto err = encodeInto(m, buffer.data() + buffer.size() - n, n); !err.Ok()) {
    return err;
  }
  return n;
}

// Same as marshalToSizedBuffer but placed at the front, so any spare room is left after the
// encoding.
template <class M>
lib::base::Result<std::size_t> marshalTo(const M& m, std::span<char> buffer) {
  const std::size_t n = sizeOf(m);
  if (buffer.size() < n) {
    return ErrShortBuffer;
  }
  if (auto err = encodeInto(m, buffer.data(), n); !err.Ok()) {
    return err;
  }
  return n;
}

template <class M>
lib::base::Error unmarshal(M& m, std::string_view data) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  // Shared by this reader and all nested ones, so it must outlive the decode. It is turned into an
  // error only when decoding returns false.
  wire::Failure failure;
  wire::Reader r(begin, begin + data.size(), begin, M::Schema::kName, failure);
  if (decode(r, m)) {
    return {};
  }
  return wire::ToError(failure);
}

// The size is measured before the buffer grows, and data() is taken only after the resize, which
// may move the storage.
template <class M>
lib::base::Error appendOwn(const M& m, std::string& buffer) {
  const std::size_t start = buffer.size();
  const std::size_t n = sizeOf(m);
  buffer.resize(start + n);
  auto err = encodeInto(m, buffer.data() + start, n);
  if (!err.Ok()) {
    buffer.resize(start);  // the caller's bytes as they were
  }
  return err;
}

// Decoding an encoding on top of a message is exactly a merge.
template <class M>
lib::base::Error merge(M& m, const M& other) {
  // Encoding finishes before m is touched, so merging a message into itself works and doubles its
  // lists. Zero scalars and empty strings are not encoded, so they leave m's values alone: a
  // Status of 5 survives merging a Status of 0.
  const auto bytes = marshal(other);
  if (!bytes.Ok()) {
    return bytes.Err();
  }
  return unmarshal(m, *bytes);
}

}  // namespace

// Defines the members declared by SDK_PROTOCOL_MESSAGE for one record. Index is the message's
// position among the top-level messages of the schema and is what Descriptor returns.
// AppendMarshal leaves to the runtime only the deterministic form, as the codec here writes maps
// in hash order.
#define SDK_PROTOCOL_DEFINE(Name, Index)                                                    \
  void Name::Reset() {                                                                      \
    resetMessage(*this);                                                                    \
  }                                                                                         \
  std::string Name::String() const {                                                        \
    return runtime::TextOf(*this);                                                          \
  }                                                                                         \
  std::pair<std::string_view, std::vector<int>> Name::Descriptor() {                        \
    return {runtime::CompressedDescriptor(), {Index}};                                      \
  }                                                                                         \
  std::size_t Name::Size() const {                                                          \
    return sizeOf(*this);                                                                   \
  }                                                                                         \
  lib::base::Result<std::string> Name::Marshal() const {                                    \
    return marshal(*this);                                                                  \
  }                                                                                         \
  lib::base::Result<std::size_t> Name::MarshalTo(std::span<char> buffer) const {            \
    return marshalTo(*this, buffer);                                                        \
  }                                                                                         \
  lib::base::Result<std::size_t> Name::MarshalToSizedBuffer(std::span<char> buffer) const { \
    return marshalToSizedBuffer(*this, buffer);                                             \
  }                                                                                         \
  lib::base::Error Name::Unmarshal(std::string_view data) {                                 \
    return unmarshal(*this, data);                                                          \
  }                                                                                         \
  lib::base::Error Name::AppendMarshal(std::string& buffer, bool deterministic) const {     \
    if (deterministic) {                                                                    \
      return runtime::AppendDeterministic(*this, buffer);                                   \
    }                                                                                       \
    return appendOwn(*this, buffer);                                                        \
  }                                                                                         \
  lib::base::Error Name::Merge(const Name& other) {                                         \
    return merge(*this, other);                                                             \
  }                                                                                         \
  void Name::DiscardUnknown() {                                                             \
    discardUnknown(*this);                                                                  \
  }

// The indexes follow the schema's message order, not the order of the structs in the header, where
// DataValue comes first but has index 16. A new message needs a line here as well as its struct.
SDK_PROTOCOL_DEFINE(FromHall, 0)
SDK_PROTOCOL_DEFINE(ToHall, 1)
SDK_PROTOCOL_DEFINE(ToHallReply, 2)
SDK_PROTOCOL_DEFINE(ReplyCommon, 3)
SDK_PROTOCOL_DEFINE(ArgSmsCaptcha, 4)
SDK_PROTOCOL_DEFINE(ArgKafka, 5)
SDK_PROTOCOL_DEFINE(ArgPromotionUpdateData, 6)
SDK_PROTOCOL_DEFINE(ArgSLS, 7)
SDK_PROTOCOL_DEFINE(ArgWhereUser, 8)
SDK_PROTOCOL_DEFINE(ReplyWhereUser, 9)
SDK_PROTOCOL_DEFINE(ArgCmdMsg, 10)
SDK_PROTOCOL_DEFINE(ArgAddUserRelation, 11)
SDK_PROTOCOL_DEFINE(ArgGetProp, 12)
SDK_PROTOCOL_DEFINE(ReplyGetProp, 13)
SDK_PROTOCOL_DEFINE(ArgOpData, 14)
SDK_PROTOCOL_DEFINE(ReplyOpData, 15)
SDK_PROTOCOL_DEFINE(DataValue, 16)

#undef SDK_PROTOCOL_DEFINE

}  // namespace sdk::protocol
