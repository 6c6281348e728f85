// Version and build time printed in the banner.
#pragma once

namespace cmd::cron {

extern const char* const kVersion;
extern const char* const kBuildTime;  // as the system's date command prints it

}  // namespace cmd::cron
