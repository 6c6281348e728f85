/*
 * Checks the rounding helpers, the single-width RatedBytePool and the MutliRatedBytePool that
 * holds a row of them in doubling widths. Reuse is proved by address: a test notes Data() before
 * moving a buffer into Put and expects the same pointer from the next Get. SharedPoolGetAndPut and
 * FixedPoolsTest read the global pools instead of building their own, so what one test puts there
 * stays for the next.
 */
#include "sdk/prop/byte_pool.h"

#include <bit>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sdk::prop {
namespace {

TEST(RoundingTest, RoundUpPowerOfTwo) {
  // Zero and below give 0, and exact powers stay as they are. The last two cases need 64-bit
  // arithmetic: 2^40 - 3 would not survive a 32-bit step.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-5, 0},
                                                         {0, 0},
                                                         {1, 1},
                                                         {2, 2},
                                                         {3, 4},
                                                         {64, 64},
                                                         {65, 128},
                                                         {100, 128},
                                                         {(1LL << 20) + 1, 1LL << 21},
                                                         {(1LL << 40) - 3, 1LL << 40}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RoundUpPowerOfTwo(in), want);
  }
}

TEST(RoundingTest, Log2OfEveryPowerOfTwo) {
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Log2(std::uint32_t{1} << i), i);
  }
}

TEST(RatedBytePoolTest, GetAllocatesZeroFilledAndReusesWhatWasPut) {
  RatedBytePool pool = NewRatedBytePool(2, 8);
  EXPECT_EQ(pool.Width(), 8);
  // Capacity counts the idle buffers held now, not the queue limit of 2, so a new pool reports 0.
  EXPECT_EQ(pool.Capacity(), 0);
  ByteBuffer fresh = pool.Get();
  ASSERT_EQ(fresh.Len(), 8u);
  EXPECT_EQ(fresh.Cap(), 8u);
  for (std::size_t i = 0; i < fresh.Len(); ++i) {
    EXPECT_EQ(fresh[i], 0);
  }
  fresh[3] = 42;
  // Shortened on purpose, so that the length of 8 seen after the next Get must have been restored
  // by the pool.
  ASSERT_TRUE(fresh.SetLen(2));
  const std::uint8_t* storage = fresh.Data();
  pool.Put(std::move(fresh));
  EXPECT_EQ(pool.Capacity(), 1);

  ByteBuffer again = pool.Get();
  EXPECT_EQ(again.Data(), storage);  // the same storage, content as left
  EXPECT_EQ(again.Len(), 8u);        // cut back to the width
  EXPECT_EQ(again[3], 42);
  EXPECT_EQ(pool.Capacity(), 0);
}

TEST(RatedBytePoolTest, PutRefusesNarrowBuffersAndDropsBeyondTheQueue) {
  RatedBytePool pool = NewRatedBytePool(2, 8);
  // A buffer of capacity 7 could never be handed out at width 8, so Put drops it.
  pool.Put(ByteBuffer(7, 7));
  EXPECT_EQ(pool.Capacity(), 0);
  pool.Put(ByteBuffer(0, 16));  // wider is fine: cut to the width, capacity kept
  pool.Put(ByteBuffer(8, 8));
  // The third acceptable buffer finds the queue of 2 full and is dropped without an error.
  pool.Put(ByteBuffer(8, 8));
  EXPECT_EQ(pool.Capacity(), 2);
  // The queue is first in, first out: the 16-byte buffer went in first and comes out first, with
  // its extra capacity intact.
  ByteBuffer wide = pool.Get();
  EXPECT_EQ(wide.Len(), 8u);
  EXPECT_EQ(wide.Cap(), 16u);
}

TEST(RatedBytePoolTest, ResetKeepsStorageAndLeavesThePoolAlone) {
  RatedBytePool pool = NewRatedBytePool(2, 8);
  ByteBuffer b = pool.Get();
  const std::uint8_t* storage = b.Data();
  // Reset hands the emptied buffer back to the caller rather than queueing it, which is why the
  // pool still counts 0.
  ByteBuffer r = pool.Reset(std::move(b));
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Cap(), 8u);
  EXPECT_EQ(r.Data(), storage);
  EXPECT_EQ(pool.Capacity(), 0);
}

TEST(RatedBytePoolTest, ZeroCapacityQueueKeepsNothing) {
  RatedBytePool pool = NewRatedBytePool(0, 4);
  pool.Put(ByteBuffer(4, 4));
  EXPECT_EQ(pool.Capacity(), 0);
  EXPECT_EQ(pool.Get().Len(), 4u);
}

TEST(RatedBytePoolTest, ManyThreadsNeverLoseCountOrShareABuffer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  constexpr int kQueue = 16;
  RatedBytePool pool = NewRatedBytePool(kQueue, 32);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < kRounds; ++i) {
        ByteBuffer b = pool.Get();
        // A buffer handed to two callers at once would show another thread's mark.
        b[0] = static_cast<std::uint8_t>(t);
        b[1] = static_cast<std::uint8_t>(t);
        EXPECT_EQ(b[0], b[1]);
        pool.Put(std::move(b));
      }
    });
  }
  // Destroying a jthread joins it, so the counts below are read after the last Put.
  threads.clear();
  // Whichever Put ends last leaves at least its own buffer or a full queue behind, hence the lower
  // bound of 1.
  EXPECT_GE(pool.Capacity(), 1);
  EXPECT_LE(pool.Capacity(), kQueue);
}

TEST(MutliRatedBytePoolTest, ClassLimits) {
  // 64 is 2^6, so 25 classes end at 2^30 while a 26th would be 2^31, past the limit.
  auto tooMany = NewMutliRatedBytePool(64, 26, 4);
  ASSERT_FALSE(tooMany.Ok());
  EXPECT_EQ(tooMany.Err().Message(), "when minSize is 64, count cannot be greater than 25");

  auto rounded = NewMutliRatedBytePool(100, 30, 4);  // 128 = 2^7, so 24 classes at most
  ASSERT_FALSE(rounded.Ok());
  EXPECT_EQ(rounded.Err().Message(), "when minSize is 100, count cannot be greater than 24");

  auto widest = NewMutliRatedBytePool(64, 25, 4);
  ASSERT_TRUE(widest.Ok());
  EXPECT_EQ(widest->Max(), std::int64_t{1} << 30);

  // In turn: a zero minimum, a negative one, no classes at all, and a minimum that rounds up to
  // 2^31.
  for (const auto& [minSize, count] :
       {std::pair<std::int64_t, int>{0, 3}, {-1, 3}, {64, 0}, {(std::int64_t{1} << 30) + 1, 1}}) {
    SCOPED_TRACE(minSize);
    EXPECT_FALSE(NewMutliRatedBytePool(minSize, count, 4).Ok());
  }
}

TEST(MutliRatedBytePoolTest, MinimumRoundsUp) {
  auto pool = NewMutliRatedBytePool(100, 3, 4);
  ASSERT_TRUE(pool.Ok());
  EXPECT_EQ(pool->Min(), 128);
  EXPECT_EQ(pool->Max(), 512);
  ASSERT_EQ(pool->Classes(), 3);
  EXPECT_EQ(pool->Class(0).Width(), 128);
  EXPECT_EQ(pool->Class(1).Width(), 256);
  EXPECT_EQ(pool->Class(2).Width(), 512);
}

TEST(MutliRatedBytePoolTest, SharedPoolGetAndPut) {
  const std::pair<std::int64_t, std::size_t> gets[] = {
      {1, 64}, {64, 64}, {65, 128}, {4096, 4096}, {1 << 20, 1 << 20}};
  for (const auto& [n, want] : gets) {
    SCOPED_TRACE(n);
    ByteBuffer b = BytePool.Get(n);
    EXPECT_EQ(b.Len(), want);
    EXPECT_EQ(b.Cap(), want);
  }

  // Above the largest class the length is exactly what was asked, while the capacity still rounds
  // up, here to 2^21. Put then refuses the buffer because no class is that large.
  ByteBuffer big = BytePool.Get((1 << 20) + 1);
  EXPECT_EQ(big.Len(), std::size_t{(1 << 20) + 1});
  EXPECT_EQ(big.Cap(), std::size_t{1} << 21);
  EXPECT_FALSE(BytePool.Put(std::move(big)));
  EXPECT_FALSE(BytePool.Put(ByteBuffer(32, 32)));
}

TEST(MutliRatedBytePoolTest, PutFilesByCapacity) {
  auto made = NewMutliRatedBytePool(64, 15, 4);
  ASSERT_TRUE(made.Ok());
  MutliRatedBytePool& pool = *made;

  // The length of 0 shows that Put files by capacity alone. Class 6 is 64 * 2^6 = 4096 bytes wide.
  ByteBuffer b(0, 4096);
  const std::uint8_t* storage = b.Data();
  EXPECT_TRUE(pool.Put(std::move(b)));
  EXPECT_EQ(pool.Class(6).Capacity(), 1);
  ByteBuffer back = pool.Get(4096);
  EXPECT_EQ(back.Data(), storage);
  EXPECT_EQ(back.Len(), 4096u);

  // 100 bytes can serve the 64-byte class, not the 128-byte one.
  EXPECT_TRUE(pool.Put(ByteBuffer(100, 100)));
  EXPECT_EQ(pool.Class(0).Capacity(), 1);
  EXPECT_EQ(pool.Class(1).Capacity(), 0);
  ByteBuffer odd = pool.Get(64);
  EXPECT_EQ(odd.Len(), 64u);
  EXPECT_EQ(odd.Cap(), 100u);
}

TEST(FixedPoolsTest, WidthsAndNothingAllocatedUpFront) {
  const std::pair<RatedBytePool*, int> pools[] = {
      {&Pool64, 64}, {&Pool36, 36}, {&Pool8, 8}, {&Pool24, 24}, {&Pool28, 28}};
  for (const auto& [pool, width] : pools) {
    SCOPED_TRACE(width);
    EXPECT_EQ(pool->Width(), width);
    // Holds only while no earlier test in the same process puts a buffer into these pools.
    EXPECT_EQ(pool->Capacity(), 0);
  }
  EXPECT_EQ(BytePool.Min(), 64);
  EXPECT_EQ(BytePool.Max(), 1 << 20);
  EXPECT_EQ(BytePool.Classes(), 15);
}

}  // namespace
}  // namespace sdk::prop
