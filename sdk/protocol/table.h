// The field tables the messages declare themselves by: per field its number, wire type and
// member, and the names it goes by. The codecs, the record's Fields() and its Go-style tags are all
// derived from the one table, so a field number is written in one place only.
//
//   using Schema = wire::Message<"ArgSLS",
//                                wire::Field<1, wire::kBytes, &ArgSLS::Table, "Table", "table">,
//                                wire::Field<2, wire::kBytes, &ArgSLS::Data, "Data">>;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/base/fields.h"

namespace sdk::protocol::wire {

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A field number whose tag fits one byte, 1 to 15: the sizes and writers count every tag as one
// byte. It is made only from constants, so a number that needs a longer tag does not compile.
class FieldNumber {
 public:
  consteval FieldNumber(int number) : number_(number) {  // NOLINT: implicit, from literals
    if (number < 1 || number > 15) {
      throw "field numbers from 16 on need tags of more than one byte";
    }
  }
  constexpr int Get() const { return number_; }

 private:
  int number_;
};

constexpr std::uint8_t Tag(FieldNumber field, WireType type) {
  return static_cast<std::uint8_t>((field.Get() << 3) | type);
}

// A name as a template argument, kept with its terminating NUL.
template <std::size_t N>
struct Name {
  char text[N]{};
  consteval Name(const char (&s)[N]) {  // NOLINT: implicit, from literals
    for (std::size_t i = 0; i < N; ++i) {
      text[i] = s[i];
    }
  }
};

template <class P>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

template <class V>
inline constexpr bool kIsMap = false;
template <class K, class V>
inline constexpr bool kIsMap<std::unordered_map<K, V>> = true;

// One field: `Own` is the member's name, `InSchema` the schema's where the two differ. Scalars
// and texts are single fields, lists and maps repeated ones; a list of integers is packed, so
// on the wire it is one length-delimited run under the varint type the table names.
template <int Number, WireType Type, auto Member, Name Own, Name InSchema = Own>
struct Field {
  using Record = typename MemberOf<decltype(Member)>::Record;
  using Value = typename MemberOf<decltype(Member)>::Value;

  static constexpr bool kPacked = std::is_same_v<Value, std::vector<std::int32_t>>;
  static constexpr bool kRepeated =
      kPacked || kIsMap<Value> || std::is_same_v<Value, std::vector<std::string>>;
  static constexpr bool kLengthDelimited = std::is_same_v<Value, std::string> || kRepeated;
  static_assert(kLengthDelimited ? Type == kBytes || kPacked : Type == kVarint,
                "the wire type does not suit the member");
  static_assert(!kPacked || Type == kVarint, "a packed list names its elements' wire type");

  static constexpr int kNumber = Number;
  static constexpr auto kMember = Member;
  static_assert(Number >= 1 && Number <= 15,
                "field numbers from 16 on need tags of more than one byte");
  static constexpr auto kTag = static_cast<std::uint8_t>((Number << 3) | (kPacked ? kBytes : Type));
  static constexpr const char* kName = Own.text;

  // protobuf:"varint,1,opt,name=UserID,proto3" json:"UserID"
  static constexpr auto kTags = [] {
    struct {
      std::array<char, 128> text{};
      std::size_t size = 0;
      constexpr void add(std::string_view s) {
        for (char c : s) {
          text[size++] = c;
        }
      }
    } out;
    const std::string_view schema(InSchema.text, sizeof(InSchema.text) - 1);
    out.add(R"(protobuf:")");
    out.add(Type == kVarint ? "varint," : "bytes,");
    if (Number >= 10) {
      out.add(std::string_view("0123456789").substr(Number / 10, 1));
    }
    out.add(std::string_view("0123456789").substr(Number % 10, 1));
    out.add(kRepeated ? ",rep,name=" : ",opt,name=");
    out.add(schema);
    out.add(kPacked ? ",packed,proto3" : ",proto3");
    out.add(R"(" json:")");
    out.add(schema);
    out.add(R"(")");
    return out;
  }();

  static constexpr lib::base::Field<Record, Value> Described() {
    return {std::string_view(kName), Member, std::string_view(kTags.text.data(), kTags.size)};
  }
};

// A message's table: its schema name and its fields in ascending number order, the order in
// which they are encoded.
template <Name Own, class... F>
struct Message {
  using Fields = std::tuple<F...>;
  static constexpr const char* kName = Own.text;

  static_assert(
      [] {
        int last = 0;
        return ((F::kNumber > last ? (last = F::kNumber, true) : false) && ...);
      }(),
      "fields are listed in ascending number order");

  static constexpr auto Described() { return std::tuple{F::Described()...}; }
};

}  // namespace sdk::protocol::wire
