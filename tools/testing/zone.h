// Test support: runs a test under the time zone named by its parameter.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tools::testing {

class ZoneTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
    }
    setenv("TZ", GetParam(), 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// UTC; east and west of it; a zone that moves its clocks on a Friday, so a week can span the
// change; zones at the far ends of the offsets.
inline const char* const kZones[] = {"UTC",
                                     "Asia/Shanghai",
                                     "America/New_York",
                                     "Asia/Jerusalem",
                                     "Pacific/Kiritimati",
                                     "Pacific/Pago_Pago"};

inline std::string zoneName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '/') {
      c = '_';
    }
  }
  return name;
}

}  // namespace tools::testing
