// The local dump file as read back at a start without the configuration service: any bytes may
// be on disk. Whatever reads must write back to a stream that reads to the same namespaces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/vornic/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = lib::vornic::DecodeDump(input);
  if (!decoded.Ok()) {
    FUZZ_CHECK(!decoded.Err().Message().empty());
    return 0;
  }
  const std::string encoded = lib::vornic::EncodeDump(*decoded);
  auto again = lib::vornic::DecodeDump(encoded);
  FUZZ_CHECK(again.Ok());
  FUZZ_CHECK(*again == *decoded);
  return 0;
}
