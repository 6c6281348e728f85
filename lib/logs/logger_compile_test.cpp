// Logging calls that must not compile, one per CASE, and CASE 0, which must: the build of each is
// a test of its own (see CMakeLists.txt), expecting the format check's own diagnostic.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/logs/logger.h"

namespace {

inline constexpr std::string_view kQueryFailedFormat = "query %s err:%v clubID:%d";

[[maybe_unused]] void logAll(lib::logs::Logger& logger, const lib::base::Error& err,
                             std::int64_t clubId) {
#if CASE == 0
  lib::logs::Errorf(kQueryFailedFormat, "SELECT 1", err, clubId);
  lib::logs::Infof("done");
  logger.Debugf(lib::base::RuntimeFormat("%d"), "x");
#elif CASE == 1
  // Wrong kind, through the process-wide logger: the club is a number.
  lib::logs::Errorf(kQueryFailedFormat, "SELECT 1", err, "club");
  (void)clubId;
  (void)logger;
#elif CASE == 2
  // Too few, through a logger of one's own.
  logger.Waringf(kQueryFailedFormat, "SELECT 1", err);
  (void)clubId;
#else
#error unknown CASE
#endif
}

}  // namespace
