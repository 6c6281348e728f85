#include "sdk/prop/logger.h"

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace sdk::prop {

namespace {

class SpdLogger final : public Logger {
 public:
  SpdLogger() : logger_("prop", std::make_shared<spdlog::sinks::stderr_color_sink_mt>()) {
    // Development preset: everything from debug up, time, level and message on one line.
    logger_.set_level(spdlog::level::debug);
    logger_.set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%^%l%$\t%v");
  }

  using Logger::Debugf;
  using Logger::Errorf;
  using Logger::Infof;
  using Logger::Warnf;

  void Debugf(std::string_view format, Args args) override {
    write(spdlog::level::debug, format, args);
  }
  void Errorf(std::string_view format, Args args) override {
    write(spdlog::level::err, format, args);
  }
  void Infof(std::string_view format, Args args) override {
    write(spdlog::level::info, format, args);
  }
  void Warnf(std::string_view format, Args args) override {
    write(spdlog::level::warn, format, args);
  }

 private:
  void write(spdlog::level::level_enum level, std::string_view format, Args args) {
    if (!logger_.should_log(level)) {
      return;
    }
    std::string line;
    lib::base::AppendFormatted(line, format, args);
    logger_.log(level, std::string_view(line));
  }

  spdlog::logger logger_;  // not in spdlog's registry: it must outlive no one but this object
};

}  // namespace

Logger& DefaultLogger() {
  static SpdLogger logger;
  return logger;
}

}  // namespace sdk::prop
