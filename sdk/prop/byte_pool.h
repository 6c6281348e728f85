// Pools of reusable byte buffers: RatedBytePool for one width, MutliRatedBytePool for a range of
// power-of-two size classes. Get and Put never wait and are safe from many threads: an empty pool
// allocates, a full one drops the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sdk/prop/byte_buffer.h"

namespace sdk::prop {

inline constexpr std::string_view kErrTooManyClasses =
    "when minSize is %d, count cannot be greater than %d";

// x rounded up to a power of two; 0 for x <= 0.
std::int64_t RoundUpPowerOfTwo(std::int64_t x);
// log2 of a power of two from 1 to 2^31 (de Bruijn lookup); other inputs give no useful value.
int Log2(std::uint32_t powerOfTwo);

class RatedBytePool {
 public:
  RatedBytePool(RatedBytePool&&) noexcept;
  RatedBytePool& operator=(RatedBytePool&&) noexcept;
  ~RatedBytePool();

  // An idle buffer as it was put back, or a new zero-filled one of length and capacity Width().
  ByteBuffer Get();
  // Keeps the buffer cut to length Width() when its capacity allows and the queue has room.
  void Put(ByteBuffer buffer);
  // Idle buffers held right now (not the queue's limit).
  int Capacity() const;
  int Width() const { return w_; }
  // The same storage with length 0; the pool is not touched.
  ByteBuffer Reset(ByteBuffer buffer) const;

 private:
  class Queue;
  friend RatedBytePool NewRatedBytePool(int capacity, int width);
  RatedBytePool(int capacity, int width);

  std::unique_ptr<Queue> c_;
  int w_;
};

// An empty pool keeping at most `capacity` idle buffers of length `width`; allocates nothing.
RatedBytePool NewRatedBytePool(int capacity, int width);

class MutliRatedBytePool {
 public:
  // A buffer of at least n bytes in use: from the class of n rounded up to a power of two (its
  // length is the class width, which the caller cuts to n), or a new one of length n and that
  // rounded capacity when n is above the widest class.
  ByteBuffer Get(std::int64_t n);
  // Files the buffer under the widest class not wider than its capacity; false when its capacity
  // is below the narrowest class or above the widest.
  bool Put(ByteBuffer buffer);

  std::int64_t Min() const { return min_; }
  std::int64_t Max() const { return max_; }
  int Classes() const { return static_cast<int>(p_.size()); }
  const RatedBytePool& Class(int i) const { return p_[static_cast<std::size_t>(i)]; }

 private:
  friend lib::base::Result<MutliRatedBytePool> NewMutliRatedBytePool(std::int64_t minSize,
                                                                     int count, int capacity);
  MutliRatedBytePool() = default;

  std::vector<RatedBytePool> p_;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  int offset_ = 0;
};

// `count` classes of minSize rounded up to a power of two times 1, 2, 4, ..., each keeping at most
// `capacity` idle buffers. minSize runs from 1 to 2^30 and count from 1 until the widest class
// would pass 2^30.
lib::base::Result<MutliRatedBytePool> NewMutliRatedBytePool(std::int64_t minSize, int count,
                                                            int capacity);

// Shared pools, built when the program loads.
extern RatedBytePool Pool64;
extern RatedBytePool Pool36;
extern RatedBytePool Pool8;
extern RatedBytePool Pool24;
extern RatedBytePool Pool28;
// Classes of 64 bytes to 1 MiB, each keeping at most 1024 idle buffers.
extern MutliRatedBytePool BytePool;

}  // namespace sdk::prop
