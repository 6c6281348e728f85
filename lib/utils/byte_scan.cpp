/*
 * Finds bytes that belong to a set, either the first one from a position or a 64-bit map of a
 * whole block. The constructor records the set twice: as a plain table with one entry per byte
 * value, and as two 16-entry nibble tables for the vector code. Find and Mask64 pick a path from
 * the processor flags at run time, and each path must give the same answer. Bytes from 0x80 up
 * don't fit the nibble tables and are handled by a separate mode.
 */
#include "lib/utils/byte_scan.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lib::utils {
namespace {

#if defined(__x86_64__)
// Nearly every x86-64 processor has SSSE3 and most have AVX2, but the baseline promises neither.
struct cpuFeatures {
  bool ssse3;
  bool avx2;
};
// Not const, because LimitVectorScansForTesting overwrites it. Before this initializer has run
// both flags are zero, so a scan made during earlier static initialization takes the byte-by-byte
// path.
cpuFeatures kCPU = [] {
  __builtin_cpu_init();  // may run before the library's own start-up code
  return cpuFeatures{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0};
}();

// How bytes above 0x7F belong to the set.
enum highMode { kHighNone, kHighAll, kHighOne };

// Per byte of v: non-zero exactly for members. hi holds 1 << nibble for nibbles 0..7 and 0
// above, so high bytes match only through the high mode.
template <highMode Mode>
__attribute__((target("avx2"))) inline __m256i classify256(__m256i v, __m256i loTable,
                                                           __m256i hiTable, __m256i one) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // The low nibble selects a mask of the high nibbles that form members with it, and the high
  // nibble selects its own bit. For 0x41, entry 1 of loTable is tested against 1 << 4.
  const __m256i l = _mm256_shuffle_epi8(loTable, _mm256_and_si256(v, nibble));
  // The shift works on 16-bit units and drags in bits from the neighbouring byte. The mask removes
  // them, and also keeps the index's top bit clear, which would make the shuffle yield 0.
  const __m256i h = _mm256_shuffle_epi8(hiTable, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  __m256i x = _mm256_and_si256(l, h);
  if constexpr (Mode == kHighAll) {
    x = _mm256_or_si256(x, _mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(0x80))));
  } else if constexpr (Mode == kHighOne) {
    x = _mm256_or_si256(x, _mm256_cmpeq_epi8(v, one));
  }
  return x;
}

// Bit k is set when byte k of x is non-zero. The comparison marks the zero bytes, hence the
// inversion; all 32 bits are in use, so nothing needs masking off.
template <highMode Mode>
__attribute__((target("avx2"))) unsigned members256(__m256i x) {
  return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_setzero_si256())));
}

// Scans 64 bytes at a time; returns the first member's index, or the start of the unscanned
// tail (fewer than 64 bytes) when there is none before it.
template <highMode Mode>
__attribute__((target("avx2"))) std::size_t findAVX2(const unsigned char* p, std::size_t i,
                                                     std::size_t n, const std::uint8_t* lo,
                                                     const std::uint8_t* hi,
                                                     unsigned char oneHigh) {
  // The aligned load requires the tables to sit on a 16-byte boundary. The AVX2 shuffle looks up
  // within each 128-bit half separately, so both halves need a copy of the table.
  const __m256i loTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo)));
  const __m256i hiTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi)));
  const __m256i one = _mm256_set1_epi8(static_cast<char>(oneHigh));
  for (; i + 64 <= n; i += 64) {
    const __m256i a = classify256<Mode>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                        loTable, hiTable, one);
    const __m256i b = classify256<Mode>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), loTable, hiTable, one);
    const __m256i any = _mm256_or_si256(a, b);
    // One test dismisses 64 bytes at once; the position is worked out only after a hit.
    if (_mm256_testz_si256(any, any)) {
      continue;
    }
    if (const unsigned m = members256<Mode>(a)) {
      return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    // Reached only when a has no member but the pair has one, so b's mask is non-zero, as
    // __builtin_ctz requires.
    return i + 32 + static_cast<std::size_t>(__builtin_ctz(members256<Mode>(b)));
  }
  return i;
}

// Bit k of the result tells whether p[k] is a member. All 64 bytes are read, whatever they hold.
template <highMode Mode>
__attribute__((target("avx2"))) std::uint64_t mask64AVX2(const unsigned char* p,
                                                         const std::uint8_t* lo,
                                                         const std::uint8_t* hi,
                                                         unsigned char oneHigh) {
  const __m256i loTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo)));
  const __m256i hiTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi)));
  const __m256i one = _mm256_set1_epi8(static_cast<char>(oneHigh));
  const __m256i a = classify256<Mode>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                      loTable, hiTable, one);
  const __m256i b = classify256<Mode>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)),
                                      loTable, hiTable, one);
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<std::uint64_t>(members256<Mode>(a)) |
         (static_cast<std::uint64_t>(members256<Mode>(b)) << 32);
}

// The same 16 bytes at a time for processors without AVX2.
__attribute__((target("ssse3"))) std::size_t findSSSE3(const unsigned char* p, std::size_t i,
                                                       std::size_t n, const std::uint8_t* lo,
                                                       const std::uint8_t* hi, bool allHigh,
                                                       unsigned char oneHigh) {
  const __m128i loTable = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i hiTable = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(static_cast<char>(oneHigh));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i l = _mm_shuffle_epi8(loTable, _mm_and_si128(v, nibble));
    const __m128i h = _mm_shuffle_epi8(hiTable, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    // Only 16 of the bits describe bytes. The inversion also sets the upper ones, which would
    // otherwise look like members past the block.
    unsigned mask =
        static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(l, h), zero))) &
        0xFFFFu;
    if (allHigh) {
      // The byte mask collects top bits, which are set exactly for bytes from 0x80 up.
      mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    } else if (oneHigh != 0) {
      mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)));
    }
    if (mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  return i;
}
#endif

}  // namespace

// Bytes from 0x80 up in ascii are ignored; they join only through allHigh or oneHigh, where 0
// means none. Without allHigh, a non-zero oneHigh must be at least 0x80: the vector paths compare
// every byte with it, while the plain table takes it from the upper half only.
byteSet::byteSet(std::string_view ascii, bool allHigh, unsigned char oneHigh)
    : allHigh_(allHigh), oneHigh_(oneHigh) {
  for (const char c : ascii) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      has_[b] = true;
      // For '<', 0x3C, this sets bit 3 in lo_[12]; hi_[3] is 8, so the two entries share a bit and
      // the byte matches.
      lo_[b & 0x0F] = static_cast<std::uint8_t>(lo_[b & 0x0F] | (1u << (b >> 4)));
    }
  }
  for (unsigned b = 0; b < 8; ++b) {
    hi_[b] = static_cast<std::uint8_t>(1u << b);
  }
  for (unsigned b = 0x80; b < 256; ++b) {
    has_[b] = allHigh || (oneHigh != 0 && b == oneHigh);
  }
}

void LimitVectorScansForTesting(bool avx2, bool ssse3) {
#if defined(__x86_64__)
  // Captured on the first call, before kCPU is overwritten, so a later call with both arguments
  // true restores the real features. A feature the processor lacks can't be switched on.
  static const cpuFeatures detected = kCPU;
  kCPU = {detected.ssse3 && ssse3, detected.avx2 && avx2};
#else
  (void)avx2;
  (void)ssse3;
#endif
}

// Returns the index of the first member at or after from, or the size of s when there is none.
std::size_t byteSet::Find(std::string_view s, std::size_t from) const {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = from;
  // Gaps in markup are short: a few bytes one by one first spare the vector set-up.
  for (const std::size_t near = std::min(n, from + 16); i < near; ++i) {
    if (has_[p[i]]) {
      return i;
    }
  }
#if defined(__x86_64__)
  // A vector scan returns either a member or the start of a tail too short for it.
  if (kCPU.avx2) {
    // The mode is chosen once here as a template argument, which keeps the choice out of the
    // scanning loop. allHigh_ comes first because it already covers oneHigh_.
    if (allHigh_) {
      i = findAVX2<kHighAll>(p, i, n, lo_.data(), hi_.data(), 0);
    } else if (oneHigh_ != 0) {
      i = findAVX2<kHighOne>(p, i, n, lo_.data(), hi_.data(), oneHigh_);
    } else {
      i = findAVX2<kHighNone>(p, i, n, lo_.data(), hi_.data(), 0);
    }
  } else if (kCPU.ssse3) {
    i = findSSSE3(p, i, n, lo_.data(), hi_.data(), allHigh_, oneHigh_);
  }
#endif
  // Finishes what the vector scan left, or does all the remaining work without one. With AVX2, 100
  // bytes and no member, 0 to 15 are probed singly, 16 to 79 as one block and 80 to 99 here. After
  // a hit, i is already at the member and the first check returns it.
  for (; i < n; ++i) {
    if (has_[p[i]]) {
      return i;
    }
  }
  return n;
}

// The caller must provide 64 readable bytes, as no length is passed. Bit 0 stands for s[0].
std::uint64_t byteSet::Mask64(const char* s) const {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
#if defined(__x86_64__)
  if (kCPU.avx2) {
    if (allHigh_) {
      return mask64AVX2<kHighAll>(p, lo_.data(), hi_.data(), 0);
    }
    if (oneHigh_ != 0) {
      return mask64AVX2<kHighOne>(p, lo_.data(), hi_.data(), oneHigh_);
    }
    return mask64AVX2<kHighNone>(p, lo_.data(), hi_.data(), 0);
  }
#endif
  // Also serves processors with SSSE3 alone, since only AVX2 has a vector form of this.
  std::uint64_t mask = 0;
  for (unsigned k = 0; k < 64; ++k) {
    mask |= static_cast<std::uint64_t>(has_[p[k]]) << k;
  }
  return mask;
}

}  // namespace lib::utils
