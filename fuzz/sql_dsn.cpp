// The MySQL data-source text as it arrives from the configuration, and the durations in its
// parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/sql/mysql_dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = lib::sql::ParseMysqlDSN(input);
  if (config.Ok()) {
    FUZZ_CHECK(config->Net == "tcp" || config->Net == "unix");
    FUZZ_CHECK(config->Net != "tcp" || !config->Addr.empty());
  }
  (void)lib::sql::ParseDuration(input);
  return 0;
}
