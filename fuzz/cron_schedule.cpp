// A schedule expression up to the first line feed, then the moment to start from: parsing
// takes any text, and the activations found are consistent with one another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cmd/cron/scheduler.h"
#include "fuzz/fuzz_check.h"

namespace {

long utcOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so the gaps and repeated hours are exercised.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view expression = input.substr(0, lf);
  auto schedule = cmd::cron::Schedule::Parse(expression);
  if (!schedule.Ok() || lf == std::string_view::npos) {
    return 0;
  }
  std::uint32_t offset = 0;
  const std::string_view rest = input.substr(lf + 1);
  std::memcpy(&offset, rest.data(), rest.size() < sizeof offset ? rest.size() : sizeof offset);
  // From 1990 on, over about 136 years.
  const std::time_t after = 631152000 + static_cast<std::time_t>(offset);

  const auto first = schedule->Next(after);
  if (!first) {
    return 0;
  }
  FUZZ_CHECK(*first > after);
  // Nothing activates between `after` and the first activation, so asking from just before it
  // finds it again. Not right after the clock moved forward: a wall time the change skipped
  // fires shifted by the gap (02:30 at 03:30), and a search from inside the gap's hour starts
  // at wall times past the skipped one.
  if (utcOffset(*first) == utcOffset(*first - 2 * 3600)) {
    FUZZ_CHECK(schedule->Next(*first - 1) == first);
  }
  const auto second = schedule->Next(*first);
  FUZZ_CHECK(!second || *second > *first);
  return 0;
}
