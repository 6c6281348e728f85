/*
 * Times a get and put round trip through the fixed-width Pool64 and the multi-size BytePool
 * against building a new buffer on each iteration, with one thread and with eight.
 */
#include <benchmark/benchmark.h>

#include "sdk/prop/byte_pool.h"

namespace sdk::prop {
namespace {

void BM_RatedBytePoolGetPut(benchmark::State& state) {
  for (auto _ : state) {
    ByteBuffer b = Pool64.Get();
    benchmark::DoNotOptimize(b.Data());
    Pool64.Put(std::move(b));
  }
}
BENCHMARK(BM_RatedBytePoolGetPut)->Threads(1)->Threads(8)->UseRealTime();

void BM_MutliRatedBytePoolGetPut(benchmark::State& state) {
  for (auto _ : state) {
    // 1000 rounds up to the 1024-byte class, the size BM_NewBufferEveryTime allocates, so the two
    // are comparable.
    ByteBuffer b = BytePool.Get(1000);
    benchmark::DoNotOptimize(b.Data());
    (void)BytePool.Put(std::move(b));
  }
}
BENCHMARK(BM_MutliRatedBytePoolGetPut)->Threads(1)->Threads(8)->UseRealTime();

void BM_NewBufferEveryTime(benchmark::State& state) {
  for (auto _ : state) {
    ByteBuffer b(1024, 1024);
    benchmark::DoNotOptimize(b.Data());
  }
}
BENCHMARK(BM_NewBufferEveryTime)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace sdk::prop

BENCHMARK_MAIN();
