/*
 * Recycles byte buffers through bounded queues, so a steady load need not allocate each time. A
 * single-width pool pops or allocates on Get, and restores the length and pushes on Put. The
 * multi-class pool turns a size into an index, its base-two logarithm minus offset_, and leaves
 * the rest to that class. Ownership moves with the buffer, and threads meet only at the queue's
 * two counters and its cells.
 */
#include "sdk/prop/byte_pool.h"

#include <atomic>
#include <bit>
#include <new>

#include "lib/base/format.h"

namespace sdk::prop {

namespace {

constexpr int kMaxLog2 = 31;  // offset + count stays within this, so no class passes 2^30
constexpr std::int64_t kMaxMinSize = std::int64_t{1} << 30;

constexpr int kDeBruijnPositions[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                        15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                        16, 7,  26, 12, 18, 6,  11, 5,  10, 9};

}  // namespace

// Copies the top set bit of x - 1 into the bits below it, then adds one: 100 gives 99, 127, 128.
// Decrementing first keeps an exact power such as 64 unchanged.
std::int64_t RoundUpPowerOfTwo(std::int64_t x) {
  if (x <= 0) {
    return 0;
  }
  x--;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

// Multiplying by a power of two shifts the constant left, leaving a different index in the top
// five bits for each power. For 8 the index is 7, where the table holds 3.
int Log2(std::uint32_t powerOfTwo) {
  return kDeBruijnPositions[static_cast<std::uint32_t>(powerOfTwo * 0x077CB531u) >> 27];
}

// A bounded multi-producer multi-consumer queue whose push and pop never wait (one compare-and-swap
// per operation, no lock): a full queue refuses, an empty one reports nothing. Each cell carries a
// sequence number that tells producers and consumers whose turn it is.
class RatedBytePool::Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (std::size_t i = 0; i < capacity; ++i) {
      // Cell i starts ready for the push at position i. With capacity 4, cell 1 goes from 1 to 2
      // when filled and to 5 when emptied, ready for the push at position 5.
      cells_[i].seq.store(i, std::memory_order_relaxed);
    }
  }

  bool TryPush(ByteBuffer& buffer) {
    if (capacity_ == 0) {
      return false;
    }
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        // Winning this exchange gives sole use of the cell; losing it reloads pos. The buffer
        // moves only after a win, so a refused push leaves it with the caller.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(buffer);
          // Pairs with the acquire load in TryPop: a consumer that sees pos + 1 also sees the
          // buffer, so tail_ itself can stay relaxed.
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  bool TryPop(ByteBuffer& out) {
    if (capacity_ == 0) {
      return false;
    }
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(cell.value);
          cell.seq.store(pos + capacity_, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        // Also reached while a producer has claimed the cell but not yet published it.
        return false;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // A snapshot: pushes and pops in flight may make it lag by a few.
  std::size_t Size() const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (tail <= head) {
      return 0;
    }
    // Traffic between the two loads can put tail more than capacity_ past the older head, hence
    // the cap.
    return tail - head < capacity_ ? tail - head : capacity_;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    ByteBuffer value;
  };
  static constexpr std::size_t kLine = 64;

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(kLine) std::atomic<std::size_t> tail_{0};
  alignas(kLine) std::atomic<std::size_t> head_{0};
};

RatedBytePool::RatedBytePool(int capacity, int width)
    : c_(std::make_unique<Queue>(capacity > 0 ? static_cast<std::size_t>(capacity) : 0)),
      w_(width > 0 ? width : 0) {}
// Defined here because unique_ptr needs the complete Queue. A moved-from pool has no queue, so it
// may only be assigned to or destroyed.
RatedBytePool::RatedBytePool(RatedBytePool&&) noexcept = default;
RatedBytePool& RatedBytePool::operator=(RatedBytePool&&) noexcept = default;
RatedBytePool::~RatedBytePool() = default;

RatedBytePool NewRatedBytePool(int capacity, int width) {
  return RatedBytePool(capacity, width);
}

ByteBuffer RatedBytePool::Get() {
  ByteBuffer buffer;
  if (c_->TryPop(buffer)) {
    // Recycled bytes are not cleared.
    return buffer;
  }
  const auto width = static_cast<std::size_t>(w_);
  return ByteBuffer(width, width);
}

void RatedBytePool::Put(ByteBuffer buffer) {
  const auto width = static_cast<std::size_t>(w_);
  if (!buffer.SetLen(width)) {
    return;  // narrower than the width: it could not serve a Get
  }
  c_->TryPush(buffer);  // a full queue leaves the buffer to be freed here
}

int RatedBytePool::Capacity() const {
  return static_cast<int>(c_->Size());
}

ByteBuffer RatedBytePool::Reset(ByteBuffer buffer) const {
  (void)buffer.SetLen(0);
  return buffer;
}

lib::base::Result<MutliRatedBytePool> NewMutliRatedBytePool(std::int64_t minSize, int count,
                                                            int capacity) {
  if (minSize < 1 || minSize > kMaxMinSize) {
    return lib::base::Error(
        lib::base::Sprintf("minSize must be from 1 to %d, got %d", kMaxMinSize, minSize));
  }
  if (count < 1) {
    return lib::base::Error(lib::base::Sprintf("count must be at least 1, got %d", count));
  }
  MutliRatedBytePool pool;
  pool.min_ = RoundUpPowerOfTwo(minSize);
  pool.offset_ = Log2(static_cast<std::uint32_t>(pool.min_));
  // The widest class is 2^(offset_ + count - 1). A minSize of 100 gives min_ 128 and offset_ 7, so
  // count may reach 24.
  if (count + pool.offset_ > kMaxLog2) {
    return lib::base::Error(
        lib::base::Sprintf(kErrTooManyClasses, minSize, kMaxLog2 - pool.offset_));
  }
  pool.p_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    pool.p_.push_back(NewRatedBytePool(capacity, static_cast<int>(pool.min_ << i)));
  }
  pool.max_ = pool.p_.back().Width();
  return pool;
}

ByteBuffer MutliRatedBytePool::Get(std::int64_t n) {
  const std::int64_t r = RoundUpPowerOfTwo(n);
  if (r > max_) {
    return ByteBuffer(static_cast<std::size_t>(n), static_cast<std::size_t>(r));
  }
  // An n of 0 or less rounds to 0 and gets the narrowest class. With min_ 64, n = 100 rounds to
  // 128, and 7 - 6 picks class 1.
  const std::int64_t width = r > min_ ? r : min_;
  return p_[static_cast<std::size_t>(Log2(static_cast<std::uint32_t>(width)) - offset_)].Get();
}

bool MutliRatedBytePool::Put(ByteBuffer buffer) {
  const auto capacity = static_cast<std::int64_t>(buffer.Cap());
  if (capacity < min_ || capacity > max_) {
    return false;
  }
  // A capacity between two classes goes under the narrower one, which it can fully serve.
  const auto floor = std::bit_floor(static_cast<std::uint32_t>(capacity));
  p_[static_cast<std::size_t>(Log2(floor) - offset_)].Put(std::move(buffer));
  // True even when that class was full and the buffer was freed.
  return true;
}

}  // namespace sdk::prop
