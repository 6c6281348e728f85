// Per-record field tables: a record type lists its fields once, with their names and Go-style
// annotations, and the formatter and the decoders walk that list instead of per-call code.
//
//   struct EntityLog {
//     std::string Dir;
//     static constexpr auto Fields() {
//       return std::tuple{lib::base::Field{"Dir", &EntityLog::Dir, R"(yaml:"dir")"}};
//     }
//   };
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lib::base {

template <class T, class M>
struct Field {
  using Record = T;
  using Type = M;

  std::string_view name;  // the field's own name, as printed by %+v
  M T::*member;
  std::string_view tags = {};  // annotations: key:"value" pairs separated by blanks
  bool secret = false;         // never printed: a non-empty value shows as a mask
};

template <class T, class M>
Field(const char*, M T::*) -> Field<T, M>;
template <class T, class M>
Field(const char*, M T::*, const char*) -> Field<T, M>;
template <class T, class M>
Field(const char*, M T::*, const char*, bool) -> Field<T, M>;

// A record whose fields are known to the formatter and the decoders.
template <class T>
concept Record = requires {
  T::Fields();
};

// The value of annotation `key` in `tags` (Go struct-tag syntax: `yaml:"port" json:"-"`), or
// nullopt when there is no such annotation. The value is returned whole, options after a comma
// included.
constexpr std::optional<std::string_view> LookupTag(std::string_view tags, std::string_view key) {
  std::size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && tags[i] == ' ') {
      ++i;
    }
    const std::size_t nameStart = i;
    while (i < tags.size() && tags[i] > ' ' && tags[i] != ':' && tags[i] != '"') {
      ++i;
    }
    if (i == nameStart || i + 1 >= tags.size() || tags[i] != ':' || tags[i + 1] != '"') {
      return std::nullopt;
    }
    const std::string_view name = tags.substr(nameStart, i - nameStart);
    i += 2;
    const std::size_t valueStart = i;
    while (i < tags.size() && tags[i] != '"') {
      if (tags[i] == '\\') {
        ++i;
      }
      ++i;
    }
    if (i >= tags.size()) {
      return std::nullopt;
    }
    const std::string_view value = tags.substr(valueStart, i - valueStart);
    ++i;
    if (name == key) {
      return value;
    }
  }
  return std::nullopt;
}

// Calls fn(field) for each field of T, in declaration order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, T::Fields());
}

// Calls fn(field, value) for each field of `record`, value being a reference to the member.
template <class T, class Fn>
requires Record<std::remove_const_t<T>>
constexpr void ForEachField(T& record, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field, record.*(field.member)), ...); },
             std::remove_const_t<T>::Fields());
}

}  // namespace lib::base
