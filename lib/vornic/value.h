// A document-neutral value tree: what the YAML and JSON readers produce and what the
// map-to-record decoder consumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/result.h"

namespace lib::vornic {

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Int
  std::uint64_t unsigned_ = 0;  // Kind::Uint: only values above the signed range
  double real = 0;
  std::string text;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;  // document order, keys as texts

  // Declared, not implicit: clang 14 with libstdc++ cannot make the implicit one, as it looks
  // into std::pair<std::string, Value> while Value is still incomplete.
  Value();

  static Value Text(std::string s);
  static Value Map();

  // The entry named exactly `key`, else the first whose name differs only in letter case.
  const Value* Find(std::string_view key) const;
};

inline Value::Value() = default;

inline Value Value::Map() {
  Value v;
  v.kind = Kind::Map;
  return v;
}

// Go-like name of the kind, as decoding errors print it ("string", "int", "map", ...).
std::string_view KindName(Value::Kind kind);

bool EqualFold(std::string_view a, std::string_view b);

Value FromJson(const nlohmann::ordered_json& json);

// Deeper documents are refused: the value tree is walked recursively, so a garbage answer of
// the service nested a hundred thousand levels deep would overflow the stack.
inline constexpr int kMaxJsonDepth = 1000;
// A JSON document, or a discarded value when it does not parse or is nested deeper than
// kMaxJsonDepth.
nlohmann::ordered_json ParseJson(std::string_view text);

// Bounds on a YAML document once its aliases are expanded. A configuration document has tens or
// hundreds of nodes, far below the node bound; the text bound is above the largest fetch body the
// client accepts, so only expansion reaches it.
inline constexpr std::size_t kMaxYamlNodes = 100'000;
inline constexpr std::size_t kMaxYamlText = std::size_t{16} << 20;  // bytes of keys and scalars
inline constexpr int kMaxYamlDepth = 1000;

// The error of a decoding step that ran out of memory.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// A YAML document as a map. A document that does not parse, or is not a map, gives whatever was
// read before the failure, which is an empty map. A document that passes one of the bounds above,
// or runs out of memory, is an error; one whose own text passes a bound is refused as it is read,
// before any of it is built and whatever follows (a parse failure after that point included).
lib::base::Result<Value> ParseYamlMap(std::string_view text);
// The same for a JSON document (no aliases, so only running out of memory is an error).
lib::base::Result<Value> ParseJsonMap(std::string_view text);

}  // namespace lib::vornic
