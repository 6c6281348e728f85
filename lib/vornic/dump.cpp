/*
 * Converts a set of namespaces to one self-describing byte string and back. The stream is a run of
 * messages, each led by its length and then a signed type number: a negative number defines a
 * type, a positive one introduces a value of that type. EncodeDump writes two map definitions and
 * then a single value, while DecodeDump gathers definitions into a table until the first value
 * arrives, checks that value's type against the table and returns its contents. Both directions
 * rest on the same integer and text coding, so the put functions and the Reader must change
 * together.
 */
#include "lib/vornic/dump.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace lib::vornic {

namespace {

constexpr std::int64_t kStringType = 6;  // the built-in text type
// Only EncodeDump uses these two numbers. DecodeDump accepts whatever numbers the stream defines
// and relies on the text type's number alone being fixed.
constexpr std::int64_t kOuterType = 66;
constexpr std::int64_t kInnerType = 65;
constexpr std::string_view kOuterName = "map[string]map[string]string";
constexpr std::string_view kInnerName = "map[string]string";
// Field numbers of a type definition: the map shape is the fourth alternative.
constexpr std::int64_t kDefinitionMapField = 3;

// Values below 128 take one byte. Larger ones take the negated byte count and then the bytes,
// highest first, without leading zeros: 300 becomes FE 01 2C.
void putUint(std::string& out, std::uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char bytes[8];
  int n = 0;
  while (v != 0) {
    bytes[n++] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  // The count is 1 to 8, so this byte falls in F8 to FF and cannot be mistaken for a one-byte
  // value.
  out.push_back(static_cast<char>(-n));
  while (n > 0) {
    out.push_back(bytes[--n]);
  }
}

// The sign goes into the lowest bit, which keeps small negative numbers short: 65 becomes 130 and
// -65 becomes 129. Complementing instead of negating lets the lowest 64-bit number through without
// overflow.
void putInt(std::string& out, std::int64_t i) {
  const std::uint64_t u =
      i < 0 ? (static_cast<std::uint64_t>(~i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  putUint(out, u);
}

void putText(std::string& out, std::string_view s) {
  putUint(out, s.size());
  out.append(s);
}

// A definition message for a map shape.
void putMapDefinition(std::string& out, std::int64_t id, std::string_view name,
                      std::int64_t keyType, std::int64_t elemType) {
  // Built apart because the length has to precede the content.
  std::string body;
  putInt(body, -id);
  // Fields are written as increments from the previous field number, starting at -1, so field 3 is
  // written as 4.
  putUint(body, kDefinitionMapField + 1);  // definition record: to the map shape
  putUint(body, 1);                        // map shape: to its common part
  putUint(body, 1);                        // common part: name
  putText(body, name);
  putUint(body, 1);  // common part: type number
  putInt(body, id);
  putUint(body, 0);  // end of the common part
  putUint(body, 1);  // key type
  putInt(body, keyType);
  putUint(body, 1);  // element type
  putInt(body, elemType);
  putUint(body, 0);  // end of the map shape
  putUint(body, 0);  // end of the definition record
  putUint(out, body.size());
  out += body;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool done() const { return pos_ >= bytes_.size(); }
  std::size_t pos() const { return pos_; }
  // Does no bounds check; the caller must have compared n with the bytes left.
  void skip(std::size_t n) { pos_ += n; }

  std::optional<std::uint64_t> getUint() {
    if (pos_ >= bytes_.size()) {
      return std::nullopt;
    }
    const auto first = static_cast<std::uint8_t>(bytes_[pos_++]);
    if (first < 128) {
      return first;
    }
    // Reverses the negated count: FE is -2 as a signed byte, so two bytes follow. A first byte of
    // 80 gives 128 and is refused below.
    const int n = -static_cast<std::int8_t>(first);
    if (n > 8 || bytes_.size() - pos_ < static_cast<std::size_t>(n)) {
      return std::nullopt;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      v = (v << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    return v;
  }

  std::optional<std::int64_t> getInt() {
    auto u = getUint();
    if (!u) {
      return std::nullopt;
    }
    if (*u & 1) {
      return ~static_cast<std::int64_t>(*u >> 1);
    }
    return static_cast<std::int64_t>(*u >> 1);
  }

  std::optional<std::string> getText() {
    auto n = getUint();
    // Comparing with the bytes left, rather than adding n to the position, cannot wrap around for
    // a huge n.
    if (!n || *n > bytes_.size() - pos_) {
      return std::nullopt;
    }
    std::string s(bytes_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }

 private:
  // A view only: the bytes must outlive the reader.
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct MapShape {
  std::int64_t key = 0;
  std::int64_t elem = 0;
};

lib::base::Error garbled(std::string_view what) {
  return lib::base::Error("decode dump: " + std::string(what));
}

// Walks the increments of one record, calling field(number) for each; false when the record
// is malformed or field() refuses a field.
template <class Fn>
bool readRecord(Reader& r, Fn&& field) {
  // Starting at -1 lets an increment of 1 name field 0.
  std::int64_t number = -1;
  while (true) {
    auto delta = r.getUint();
    if (!delta) {
      return false;
    }
    if (*delta == 0) {
      return true;
    }
    if (*delta > 64) {
      return false;
    }
    // The increment is at least 1 here, so field numbers strictly rise and no field comes twice in
    // a record.
    number += static_cast<std::int64_t>(*delta);
    if (!field(number)) {
      return false;
    }
  }
}

// The payload of a definition message: only the map shape is understood.
lib::base::Error readDefinition(Reader& r, std::int64_t id,
                                std::unordered_map<std::int64_t, MapShape>& shapes) {
  std::optional<MapShape> shape;
  const bool ok = readRecord(r, [&](std::int64_t number) {
    if (number != kDefinitionMapField || shape) {
      return false;
    }
    // A key or element field left out of the stream stays 0, a number DecodeDump refuses to
    // define, so such a shape never passes as a map of texts.
    MapShape s;
    std::optional<std::int64_t> commonID;
    const bool mapOk = readRecord(r, [&](std::int64_t mapField) {
      switch (mapField) {
        case 0:
          return readRecord(r, [&](std::int64_t commonField) {
            if (commonField == 0) {
              // The type's name is read only to move past it; types are matched by number and
              // shape.
              return r.getText().has_value();
            }
            if (commonField == 1) {
              commonID = r.getInt();
              return commonID.has_value();
            }
            return false;
          });
        case 1: {
          auto k = r.getInt();
          s.key = k.value_or(0);
          return k.has_value();
        }
        case 2: {
          auto e = r.getInt();
          s.elem = e.value_or(0);
          return e.has_value();
        }
        default:
          return false;
      }
    });
    // The number inside the definition may be absent, but when present it must agree with the one
    // that opened the message.
    if (!mapOk || (commonID && *commonID != id)) {
      return false;
    }
    shape = s;
    return true;
  });
  if (!ok || !shape) {
    return garbled("type definition " + std::to_string(id) + " is not a map of texts");
  }
  // A later definition of the same number replaces the earlier one.
  shapes[id] = *shape;
  return {};
}

bool isTextMap(const std::unordered_map<std::int64_t, MapShape>& shapes, std::int64_t id) {
  auto it = shapes.find(id);
  return it != shapes.end() && it->second.key == kStringType && it->second.elem == kStringType;
}

}  // namespace

std::string EncodeDump(const NamespaceMap& namespaces) {
  std::string out;
  putMapDefinition(out, kOuterType, kOuterName, kStringType, kInnerType);
  putMapDefinition(out, kInnerType, kInnerName, kStringType, kStringType);
  std::string body;
  putInt(body, kOuterType);
  putUint(body, 0);  // the zero increment before a value that is not a record
  putUint(body, namespaces.size());
  for (const auto& [name, entries] : namespaces) {
    putText(body, name);
    putUint(body, entries.size());
    for (const auto& [key, value] : entries) {
      putText(body, key);
      putText(body, value);
    }
  }
  // With no namespaces the body is FF 84 00 00 (type 66, the zero increment, a count of 0), so a
  // length of 4 goes before it.
  putUint(out, body.size());
  out += body;
  return out;
}

lib::base::Result<NamespaceMap> DecodeDump(std::string_view bytes) {
  Reader stream(bytes);
  std::unordered_map<std::int64_t, MapShape> shapes;
  while (true) {
    if (stream.done()) {
      return garbled("unexpected end of stream");
    }
    auto length = stream.getUint();
    if (!length || *length == 0 || *length > bytes.size() - stream.pos()) {
      return garbled("bad message length");
    }
    // Confining the reader to this message keeps a wrong count or text length from running into
    // the next one.
    Reader message(bytes.substr(stream.pos(), *length));
    stream.skip(*length);
    auto id = message.getInt();
    // The lowest number has no positive counterpart, so it can neither define nor name a type.
    if (!id || *id == 0 || *id == std::numeric_limits<std::int64_t>::min()) {
      return garbled("bad type number");
    }
    if (*id < 0) {
      if (auto err = readDefinition(message, -*id, shapes); !err.Ok()) {
        return err;
      }
      if (!message.done()) {
        return garbled("extra data in a type definition");
      }
      continue;
    }
    // Types are resolved only when a value arrives, so an outer definition may come before the
    // inner one it names, the order EncodeDump writes.
    auto outer = shapes.find(*id);
    if (outer == shapes.end() || outer->second.key != kStringType ||
        !isTextMap(shapes, outer->second.elem)) {
      return garbled("value of type " + std::to_string(*id) +
                     " is not a map from texts to maps of texts");
    }
    // An empty optional also differs from 0, so a message that ends here gets the same error.
    if (message.getUint() != std::optional<std::uint64_t>(0)) {
      return garbled("bad value header");
    }
    NamespaceMap result;
    auto count = message.getUint();
    if (!count) {
      return garbled("truncated value");
    }
    // The count is not trusted for any allocation: if it exceeds the data, the first missing text
    // ends the loop with an error.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto name = message.getText();
      auto entries = name ? message.getUint() : std::nullopt;
      if (!entries) {
        return garbled("truncated value");
      }
      // Creates the namespace even when it has no entries. A repeated name adds to the same map,
      // and a repeated key takes the later value.
      auto& inner = result[*name];
      for (std::uint64_t j = 0; j < *entries; ++j) {
        auto key = message.getText();
        auto value = key ? message.getText() : std::nullopt;
        if (!value) {
          return garbled("truncated value");
        }
        inner[*key] = std::move(*value);
      }
    }
    if (!message.done()) {
      return garbled("extra data in the value");
    }
    // The first value ends the decoding; messages after it are not read.
    return result;
  }
}

}  // namespace lib::vornic
