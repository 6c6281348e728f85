// Wire-format building blocks of the hand-written message codecs: a writer that fills a buffer
// from its end towards its start, and a bounded reader that reports the first fault it meets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "sdk/protocol/table.h"

namespace sdk::protocol::wire {

constexpr std::size_t SizeVarint(std::uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}
// int32 values travel sign-extended to 64 bits, so a negative one takes ten bytes.
constexpr std::uint64_t Extend(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
constexpr std::size_t SizeBytesField(std::size_t n) {
  return 1 + SizeVarint(n) + n;
}

// Map keys and values: key field 1 and value field 2, one tag byte each.
constexpr std::size_t SizeItem(std::int32_t v) {
  return 1 + SizeVarint(Extend(v));
}
constexpr std::size_t SizeItem(std::int64_t v) {
  return 1 + SizeVarint(static_cast<std::uint64_t>(v));
}
inline std::size_t SizeItem(const std::string& v) {
  return SizeBytesField(v.size());
}

// Writes from the end of [begin, end) towards its start. A write that would pass `begin` is
// dropped, with every write after it: a size that disagrees with what is written shows as
// !Exact(), never as a byte outside the buffer.
class Writer {
 public:
  Writer(std::uint8_t* begin, std::uint8_t* end) : begin_(begin), p_(end) {}

  std::uint8_t* Position() const { return p_; }
  // Every write went in and together they filled the buffer to its first byte.
  bool Exact() const { return !overflow_ && p_ == begin_; }

  void Raw(std::string_view s) {
    if (!room(s.size()) || s.empty()) {
      return;
    }
    p_ -= s.size();
    std::memcpy(p_, s.data(), s.size());
  }
  void Byte(std::uint8_t b) {
    if (room(1)) {
      *--p_ = b;
    }
  }
  void Varint(std::uint64_t v) {
    if (v < 0x80) {
      Byte(static_cast<std::uint8_t>(v));
      return;
    }
    const std::size_t n = SizeVarint(v);
    if (!room(n)) {
      return;
    }
    p_ -= n;
    std::uint8_t* q = p_;
    while (v >= 0x80) {
      *q++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *q = static_cast<std::uint8_t>(v);
  }
  void VarintField(std::uint8_t tag, std::uint64_t v) {
    Varint(v);
    Byte(tag);
  }
  void BytesField(std::uint8_t tag, std::string_view s) {
    Raw(s);
    Varint(s.size());
    Byte(tag);
  }
  // Closes a length-delimited field whose payload was written since `payloadEnd`.
  void Close(std::uint8_t tag, const std::uint8_t* payloadEnd) {
    Varint(static_cast<std::uint64_t>(payloadEnd - p_));
    Byte(tag);
  }

  void Item(FieldNumber field, std::int32_t v) { VarintField(Tag(field, kVarint), Extend(v)); }
  void Item(FieldNumber field, std::int64_t v) {
    VarintField(Tag(field, kVarint), static_cast<std::uint64_t>(v));
  }
  void Item(FieldNumber field, const std::string& v) { BytesField(Tag(field, kBytes), v); }

 private:
  bool room(std::size_t n) {
    if (overflow_ || static_cast<std::size_t>(p_ - begin_) < n) {
      overflow_ = true;
      return false;
    }
    return true;
  }

  std::uint8_t* begin_;
  std::uint8_t* p_;
  bool overflow_ = false;
};

// Runs `encode` on a Writer over the n bytes at `begin`; true when it filled exactly those bytes.
template <class Encode>
bool EncodeExactly(std::uint8_t* begin, std::size_t n, Encode&& encode) {
  Writer w(begin, begin + n);
  encode(w);
  return w.Exact();
}

enum class Fault : std::uint8_t {
  kNone,
  kIntOverflow,
  kUnexpectedEOF,
  kInvalidLength,
  kEndGroupForNonGroup,
  kIllegalTag,
  kWrongWireType,
  kIllegalWireType,
  kUnexpectedEndOfGroup,
};

// What stopped a decoder, kept as data so the text is built only when decoding fails.
struct Failure {
  Fault fault = Fault::kNone;
  const char* message = "";  // the message being decoded
  const char* field = "";    // for kWrongWireType
  std::int32_t fieldNumber = 0;
  int wireType = 0;
};

lib::base::Error ToError(const Failure& failure);

class Reader {
 public:
  // `base` is the start of the whole input: lengths are checked for overflow against it.
  Reader(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t* base,
         const char* message, Failure& failure)
      : p_(begin), end_(end), base_(base), message_(message), failure_(failure) {}

  bool More() const { return p_ < end_; }
  Failure& Failed() { return failure_; }

  // One- and two-byte varints, the common ones, are read in place; the rest out of line.
  [[gnu::always_inline]] bool Varint(std::uint64_t& v) {
    if (end_ - p_ >= 2) {
      const std::uint8_t b0 = p_[0];
      if (b0 < 0x80) {
        v = b0;
        ++p_;
        return true;
      }
      const std::uint8_t b1 = p_[1];
      if (b1 < 0x80) {
        v = (b0 & 0x7fu) | (static_cast<std::uint64_t>(b1) << 7);
        p_ += 2;
        return true;
      }
    } else if (p_ < end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    return varintSlow(v);
  }

  // A tag at message level: remembered for Unknown(); end group and field numbers out of range
  // are faults here (the wire type is checked first).
  bool Tag(std::int32_t& field, int& wireType) {
    tagStart_ = p_;
    std::uint64_t wire = 0;
    if (!Varint(wire)) {
      return false;
    }
    field = static_cast<std::int32_t>(wire >> 3);
    wireType = static_cast<int>(wire & 7);
    if (wireType == kEndGroup) {
      return fail(Fault::kEndGroupForNonGroup);
    }
    return legalTag(wire);
  }

  // A length and the payload it announces, which must lie within this reader.
  [[gnu::always_inline]] bool Length(const std::uint8_t*& begin, const std::uint8_t*& end) {
    std::uint64_t n = 0;
    if (!Varint(n)) {
      return false;
    }
    if (!checkLength(n)) {
      return false;
    }
    begin = p_;
    p_ += n;
    end = p_;
    return true;
  }

  bool WrongWireType(int wireType, const char* field) {
    failure_.wireType = wireType;
    failure_.field = field;
    return fail(Fault::kWrongWireType);
  }

  bool Uint32(int wireType, const char* field, std::uint32_t& out) {
    return VarintAs(wireType, field, out);
  }
  bool Int32(int wireType, const char* field, std::int32_t& out) {
    return VarintAs(wireType, field, out);
  }
  bool Int64(int wireType, const char* field, std::int64_t& out) {
    return VarintAs(wireType, field, out);
  }
  // A varint field truncated to T, as the wire format reads the narrower integer kinds.
  template <class T>
  bool VarintAs(int wireType, const char* field, T& out) {
    std::uint64_t v = 0;
    if (wireType != kVarint) {
      return WrongWireType(wireType, field);
    }
    if (!Varint(v)) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  bool Bytes(int wireType, const char* field, std::string& out) {
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (wireType != kBytes) {
      return WrongWireType(wireType, field);
    }
    if (!Length(b, e)) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
    return true;
  }
  bool AppendBytes(int wireType, const char* field, std::vector<std::string>& out) {
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (wireType != kBytes) {
      return WrongWireType(wireType, field);
    }
    if (!Length(b, e)) {
      return false;
    }
    out.emplace_back(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
    return true;
  }
  // Packed runs and single elements, in any mix.
  bool Int32List(int wireType, const char* field, std::vector<std::int32_t>& out) {
    std::uint64_t v = 0;
    if (wireType == kVarint) {
      if (!Varint(v)) {
        return false;
      }
      out.push_back(static_cast<std::int32_t>(v));
      return true;
    }
    if (wireType != kBytes) {
      return WrongWireType(wireType, field);
    }
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (!Length(b, e)) {
      return false;
    }
    std::size_t count = 0;
    for (const std::uint8_t* q = b; q < e; ++q) {
      count += *q < 0x80 ? 1 : 0;
    }
    out.reserve(out.size() + count);
    Reader run(b, e, base_, message_, failure_);
    while (run.More()) {
      if (!run.Varint(v)) {
        return false;
      }
      out.push_back(static_cast<std::int32_t>(v));
    }
    return true;
  }

  bool Item(std::int32_t& out) {
    std::uint64_t v = 0;
    if (!Varint(v)) {
      return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
  }
  bool Item(std::int64_t& out) {
    std::uint64_t v = 0;
    if (!Varint(v)) {
      return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
  }
  bool Item(std::string& out) {
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (!Length(b, e)) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
    return true;
  }

  // One map entry; its key and value are read by their declared types whatever the wire type
  // says, other sub-fields are passed over, and a missing key or value stays zero or empty.
  template <class K, class V, class ReadValue>
  bool MapEntry(int wireType, const char* field, std::unordered_map<K, V>& m,
                ReadValue&& readValue) {
    if (wireType != kBytes) {
      return WrongWireType(wireType, field);
    }
    const std::uint8_t* b = nullptr;
    const std::uint8_t* e = nullptr;
    if (!Length(b, e)) {
      return false;
    }
    Reader entry(b, e, base_, message_, failure_);
    K key{};
    V value{};
    while (entry.More()) {
      const std::uint8_t* tagStart = entry.p_;
      std::uint64_t wire = 0;
      if (!entry.Varint(wire) || !entry.legalTag(wire)) {
        return false;
      }
      const auto number = static_cast<std::int32_t>(wire >> 3);
      if (number == 1) {
        if (!entry.Item(key)) {
          return false;
        }
      } else if (number == 2) {
        if (!readValue(entry, value)) {
          return false;
        }
      } else {
        std::string_view skipped;
        if (!entry.Skip(tagStart, skipped)) {
          return false;
        }
      }
    }
    m.insert_or_assign(std::move(key), std::move(value));
    return true;
  }
  template <class K, class V>
  bool MapEntry(int wireType, const char* field, std::unordered_map<K, V>& m) {
    return MapEntry(wireType, field, m, [](Reader& r, V& v) { return r.Item(v); });
  }

  // Passes over the field whose tag Tag() read last and appends all its bytes to `out`.
  bool Unknown(std::string& out) {
    std::string_view skipped;
    if (!Skip(tagStart_, skipped)) {
      return false;
    }
    out.append(skipped);
    return true;
  }

  // Passes over the field whose tag starts at `tagStart`, groups included, and gives its bytes.
  bool Skip(const std::uint8_t* tagStart, std::string_view& skipped) {
    p_ = tagStart;
    int depth = 0;
    while (p_ < end_) {
      std::uint64_t wire = 0;
      if (!Varint(wire) || !legalTag(wire)) {
        return false;
      }
      std::uint64_t v = 0;
      switch (static_cast<int>(wire & 7)) {
        case kVarint:
          if (!Varint(v)) {
            return false;
          }
          break;
        case kFixed64:
          if (!advance(8)) {
            return false;
          }
          break;
        case kBytes:
          if (!Varint(v) || !checkLength(v)) {
            return false;
          }
          p_ += v;
          break;
        case kStartGroup:
          ++depth;
          break;
        case kEndGroup:
          if (depth == 0) {
            return fail(Fault::kUnexpectedEndOfGroup);
          }
          --depth;
          break;
        case kFixed32:
          if (!advance(4)) {
            return false;
          }
          break;
        default:
          failure_.wireType = static_cast<int>(wire & 7);
          return fail(Fault::kIllegalWireType);
      }
      if (depth == 0) {
        skipped = std::string_view(reinterpret_cast<const char*>(tagStart),
                                   static_cast<std::size_t>(p_ - tagStart));
        return true;
      }
    }
    return fail(Fault::kUnexpectedEOF);
  }

 private:
  bool fail(Fault fault) {
    failure_.fault = fault;
    failure_.message = message_;
    return false;
  }

  // Field numbers run from 1 to 2^29-1, so every tag fits 32 bits. The runtime cuts a longer tag
  // to its low 32 bits and reads it as that field; taking it as an unknown field of its own
  // instead would make the two decoders disagree, so it is refused, wherever it stands.
  bool legalTag(std::uint64_t wire) {
    constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;
    const std::uint64_t number = wire >> 3;
    if (number >= 1 && number <= kMaxFieldNumber) {
      return true;
    }
    failure_.fieldNumber = static_cast<std::int32_t>(number);
    failure_.wireType = static_cast<int>(wire & 7);
    return fail(Fault::kIllegalTag);
  }

  bool checkLength(std::uint64_t n) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Negative as a signed length, or past the largest position: both are corrupt lengths.
    if (n > kMax || n > kMax - static_cast<std::uint64_t>(p_ - base_)) {
      return fail(Fault::kInvalidLength);
    }
    if (n > static_cast<std::uint64_t>(end_ - p_)) {
      return fail(Fault::kUnexpectedEOF);
    }
    return true;
  }

  bool advance(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      return fail(Fault::kUnexpectedEOF);
    }
    p_ += n;
    return true;
  }

  bool varintSlow(std::uint64_t& out) {
    std::uint64_t v = 0;
    const std::uint8_t* p = p_;
    if (end_ - p >= 10) {
      // Room for the longest varint: no bound to check on the way.
      for (int i = 0; i < 10; ++i) {
        const std::uint8_t b = p[i];
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) {
          p_ = p + i + 1;
          out = v;
          return true;
        }
      }
      return fail(Fault::kIntOverflow);
    }
    for (int shift = 0;; shift += 7) {
      if (shift >= 64) {
        return fail(Fault::kIntOverflow);
      }
      if (p >= end_) {
        return fail(Fault::kUnexpectedEOF);
      }
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        break;
      }
    }
    p_ = p;
    out = v;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* base_;
  const std::uint8_t* tagStart_ = nullptr;
  const char* message_;
  Failure& failure_;
};

}  // namespace sdk::protocol::wire
