// The SDK's shared values, defined in one place so they are built in this order when the program
// loads: error values, fixed pools, compressor, multi-size pool, logger.
#include "sdk/prop/byte_pool.h"
#include "sdk/prop/compressor.h"
#include "sdk/prop/logger.h"
#include "sdk/prop/result.h"

namespace sdk::prop {

namespace {

MutliRatedBytePool makeBytePool() {
  // Within the pool's domain, so it cannot fail.
  auto pool = NewMutliRatedBytePool(64, 15, 1024);
  return std::move(pool).Value();
}

}  // namespace

const StackError ErrClientClosed{std::string(kErrClientClosedText)};
const lib::base::Error ErrRequestTimeout{std::string(kErrRequestTimeoutText)};
const std::map<std::int8_t, lib::base::Error> CodeErrors = {
    {1, lib::base::Error("need try again")},      {2, lib::base::Error("user not logined")},
    {3, lib::base::Error("invalid session")},     {4, lib::base::Error("data overflow")},
    {5, lib::base::Error("user locked in room")}, {6, lib::base::Error("invalid param")},
    {8, lib::base::Error("operated timeout")},
};

RatedBytePool Pool64 = NewRatedBytePool(2048, 64);
RatedBytePool Pool36 = NewRatedBytePool(2048, 36);
RatedBytePool Pool8 = NewRatedBytePool(10240, 8);
RatedBytePool Pool24 = NewRatedBytePool(10240, 24);
RatedBytePool Pool28 = NewRatedBytePool(10240, 28);

zlibProcessor Compressor = NewZlibProcessor();

MutliRatedBytePool BytePool = makeBytePool();

Logger* Log = &DefaultLogger();

}  // namespace sdk::prop
