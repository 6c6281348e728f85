// Fills a record (with a lib::base field table) from a Value tree. An entry matches a field by
// the field's annotation under the decoder's tag name (the part before any comma), or by the
// field's own name when it has none: exact name first, then the first entry equal in any letter
// case. Unmatched entries are ignored (and listed, see Ignored), fields without an entry keep their
// values, sections are created when absent and filled in place when present, and a text never fills
// a number or flag. Every mismatch is collected and reported together in one error.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/type_traits.h"
#include "lib/vornic/value.h"

namespace lib::vornic {

namespace decoding {

using lib::base::IsMap;
using lib::base::IsSharedPtr;
using lib::base::IsVector;

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 1   ? "int8"
             : sizeof(T) == 2 ? "int16"
             : sizeof(T) == 4 ? "int32"
                              : "int64";
    } else {
      return sizeof(T) == 1   ? "uint8"
             : sizeof(T) == 2 ? "uint16"
             : sizeof(T) == 4 ? "uint32"
                              : "uint64";
    }
  } else {
    return "record";
  }
}

// The name the field is looked up by under `tagName`.
std::string_view WantedName(std::string_view fieldName, std::string_view tags,
                            std::string_view tagName);

// Parses a map key (always a text) as an integer of the given range.
bool ParseIntegerKey(std::string_view text, bool isSigned, std::int64_t& s, std::uint64_t& u);

// "N error(s) decoding:\n\n* ..." with the points sorted.
lib::base::Error Collect(std::vector<std::string> errors);

}  // namespace decoding

class Decoder {
 public:
  explicit Decoder(std::string tagName) : tagName_(std::move(tagName)) {}

  // Decodes `input` into `target`; target keeps whatever was filled when there are errors.
  template <class T>
  lib::base::Error Decode(const Value& input, T& target) {
    errors_.clear();
    ignored_.clear();
    dropped_.clear();
    decodeInto("", input, target);
    return decoding::Collect(std::move(errors_));
  }

  // What the last Decode left out: the entries of a record's map that no field took, as the
  // record's path ("" for the root) and the entry's name, in document order within a record and
  // each record's after those of the records inside it; and the paths of the sections left
  // absent because they did not decode.
  const std::vector<std::pair<std::string, std::string>>& Ignored() const { return ignored_; }
  const std::vector<std::string>& Dropped() const { return dropped_; }

 private:
  template <class M>
  void decodeInto(const std::string& name, const Value& in, M& out) {
    if (in.kind == Value::Kind::Null) {
      return;  // a null entry leaves the field as it was
    }
    if constexpr (std::is_same_v<M, bool>) {
      if (in.kind == Value::Kind::Bool) {
        out = in.boolean;
      } else {
        mismatch<M>(name, in);
      }
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (in.kind == Value::Kind::String) {
        out = in.text;
      } else {
        mismatch<M>(name, in);
      }
    } else if constexpr (std::is_integral_v<M>) {
      decodeInteger(name, in, out);
    } else if constexpr (std::is_floating_point_v<M>) {
      switch (in.kind) {
        case Value::Kind::Int:
          out = static_cast<M>(in.integer);
          break;
        case Value::Kind::Uint:
          out = static_cast<M>(in.unsigned_);
          break;
        case Value::Kind::Float:
          out = static_cast<M>(in.real);
          break;
        default:
          mismatch<M>(name, in);
      }
    } else if constexpr (decoding::IsVector<M>::value) {
      if (in.kind != Value::Kind::List) {
        errors_.push_back("'" + name + "': source data must be an array or slice, got " +
                          std::string(KindName(in.kind)));
        return;
      }
      M fresh(in.list.size());
      for (std::size_t i = 0; i < in.list.size(); ++i) {
        decodeInto(name + "[" + std::to_string(i) + "]", in.list[i], fresh[i]);
      }
      out = std::move(fresh);
    } else if constexpr (decoding::IsMap<M>::value) {
      if (in.kind != Value::Kind::Map) {
        errors_.push_back("'" + name + "' expected a map, got '" + std::string(KindName(in.kind)) +
                          "'");
        return;
      }
      using K = typename M::key_type;
      for (const auto& [keyText, entry] : in.map) {
        const std::string entryName = name + "[" + keyText + "]";
        K key{};
        if constexpr (std::is_same_v<K, std::string>) {
          key = keyText;
        } else {
          static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>,
                        "map keys must be texts or integers");
          std::int64_t s = 0;
          std::uint64_t u = 0;
          if (!decoding::ParseIntegerKey(keyText, std::is_signed_v<K>, s, u) ||
              !fits<K>(std::is_signed_v<K> ? Value::Kind::Int : Value::Kind::Uint, s, u)) {
            mismatch<K>(entryName, Value::Text(keyText));
            continue;
          }
          if constexpr (std::is_signed_v<K>) {
            key = static_cast<K>(s);
          } else {
            key = static_cast<K>(u);
          }
        }
        typename M::mapped_type element{};
        decodeInto(entryName, entry, element);
        out[key] = std::move(element);
      }
    } else if constexpr (decoding::IsSharedPtr<M>::value) {
      using R = typename M::element_type;
      if (out) {
        decodeInto(name, in, *out);
        return;
      }
      // A new section is kept only when it decoded cleanly, so a broken one stays absent.
      auto fresh = std::make_shared<R>();
      const std::size_t before = errors_.size();
      decodeInto(name, in, *fresh);
      if (errors_.size() == before) {
        out = std::move(fresh);
      } else {
        dropped_.push_back(name);
      }
    } else {
      static_assert(lib::base::Record<M>, "unsupported field kind");
      if (in.kind != Value::Kind::Map) {
        errors_.push_back("'" + name + "' expected a map, got '" + std::string(KindName(in.kind)) +
                          "'");
        return;
      }
      std::vector<const Value*> taken;
      lib::base::ForEachField(out, [&](const auto& field, auto& member) {
        const std::string_view wanted = decoding::WantedName(field.name, field.tags, tagName_);
        const Value* entry = in.Find(wanted);
        if (entry == nullptr) {
          return;
        }
        taken.push_back(entry);
        decodeInto(name.empty() ? std::string(wanted) : name + "." + std::string(wanted), *entry,
                   member);
      });
      for (const auto& [key, entry] : in.map) {
        if (std::find(taken.begin(), taken.end(), &entry) == taken.end()) {
          ignored_.emplace_back(name, key);
        }
      }
    }
  }

  template <class I>
  static bool fits(Value::Kind kind, std::int64_t s, std::uint64_t u) {
    if (kind == Value::Kind::Int) {
      if constexpr (std::is_signed_v<I>) {
        return s >= std::numeric_limits<I>::min() && s <= std::numeric_limits<I>::max();
      } else {
        return s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<I>::max();
      }
    }
    return u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  }

  template <class I>
  void decodeInteger(const std::string& name, const Value& in, I& out) {
    switch (in.kind) {
      case Value::Kind::Int:
      case Value::Kind::Uint:
        if (!fits<I>(in.kind, in.integer, in.unsigned_)) {
          overflow<I>(name, in);
          return;
        }
        out =
            in.kind == Value::Kind::Int ? static_cast<I>(in.integer) : static_cast<I>(in.unsigned_);
        return;
      case Value::Kind::Float: {
        // A whole number written as a float (as JSON readers may give it) fills an integer.
        const double t = std::trunc(in.real);
        // 64-bit maxima round up to a power of two as doubles, so that bound is exclusive.
        const double hi = static_cast<double>(std::numeric_limits<I>::max());
        const bool tooBig = sizeof(I) >= 8 ? t >= hi : t > hi;
        if (!std::isfinite(t) || t < static_cast<double>(std::numeric_limits<I>::min()) || tooBig) {
          overflow<I>(name, in);
          return;
        }
        out = static_cast<I>(t);
        return;
      }
      default:
        mismatch<I>(name, in);
    }
  }

  // Decoding errors reach standard output, the service's journal, and may concern a secret (a
  // password written as a bare number): they name the field and the types, never the value.
  template <class M>
  void mismatch(const std::string& name, const Value& in) {
    errors_.push_back("'" + name + "' expected type '" + std::string(decoding::TypeName<M>()) +
                      "', got unconvertible type '" + std::string(KindName(in.kind)) + "'");
  }

  template <class M>
  void overflow(const std::string& name, const Value& in) {
    errors_.push_back("cannot parse '" + name + "', " + std::string(KindName(in.kind)) +
                      " overflows " + std::string(decoding::TypeName<M>()));
  }

  std::string tagName_;
  std::vector<std::string> errors_;
  std::vector<std::pair<std::string, std::string>> ignored_;
  std::vector<std::string> dropped_;
};

}  // namespace lib::vornic
