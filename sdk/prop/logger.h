// The prop SDK's logging hook. The default writes through spdlog, development style: debug and up,
// readable console lines, on standard error.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "lib/base/format.h"

namespace sdk::prop {

class Logger {
 public:
  // Formatting arguments, valid only during the call.
  using Args = std::span<const lib::base::FormatArg>;

  virtual ~Logger() = default;

  // `format` takes the Go-style verbs of lib::base::Sprintf.
  virtual void Debugf(std::string_view format, Args args) = 0;
  virtual void Errorf(std::string_view format, Args args) = 0;
  virtual void Infof(std::string_view format, Args args) = 0;
  virtual void Warnf(std::string_view format, Args args) = 0;

  template <class... A>
  void Debugf(lib::base::FormatString<A...> format, const A&... args) {
    const std::array<lib::base::FormatArg, sizeof...(A)> erased{lib::base::FormatArg(args)...};
    Debugf(format.Text(), Args(erased));
  }
  template <class... A>
  void Errorf(lib::base::FormatString<A...> format, const A&... args) {
    const std::array<lib::base::FormatArg, sizeof...(A)> erased{lib::base::FormatArg(args)...};
    Errorf(format.Text(), Args(erased));
  }
  template <class... A>
  void Infof(lib::base::FormatString<A...> format, const A&... args) {
    const std::array<lib::base::FormatArg, sizeof...(A)> erased{lib::base::FormatArg(args)...};
    Infof(format.Text(), Args(erased));
  }
  template <class... A>
  void Warnf(lib::base::FormatString<A...> format, const A&... args) {
    const std::array<lib::base::FormatArg, sizeof...(A)> erased{lib::base::FormatArg(args)...};
    Warnf(format.Text(), Args(erased));
  }
};

// The spdlog-backed logger `Log` starts with.
Logger& DefaultLogger();

// The SDK's logger. It may be pointed elsewhere before the SDK is used from several threads; it
// never becomes null by the SDK's doing.
extern Logger* Log;

}  // namespace sdk::prop
