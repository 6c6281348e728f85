// Test-only: a driver that answers every statement the same way, for what the layers above the
// pool make of a driver's results and failures, no server involved.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/sql/driver.h"

namespace lib::sql::testing {

// What every statement on the driver's connections gives. Copying one under ThreadSanitizer, g++ 12
// loses track of which alternative `exec` holds and reports its Error's shared_ptr as maybe
// uninitialized, a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct CannedAnswers {
  lib::base::Error query;  // every Query fails with it
  lib::base::Result<ExecResult> exec;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

class CannedConn final : public DriverConn {
 public:
  explicit CannedConn(const CannedAnswers& answers) : answers_(answers) {}
  lib::base::Result<DriverRows*> Query(std::string_view, std::span<const Value>) override {
    return answers_.query;
  }
  lib::base::Result<ExecResult> Exec(std::string_view, std::span<const Value>) override {
    return answers_.exec;
  }
  lib::base::Error Ping() override { return {}; }

 private:
  const CannedAnswers answers_;
};

// Register it under a name of the test's own, then Open that name with any data source.
class CannedDriver final : public Driver, public Connector {
 public:
  explicit CannedDriver(CannedAnswers answers) : answers_(std::move(answers)) {}
  lib::base::Result<std::shared_ptr<Connector>> OpenConnector(std::string_view) override {
    return std::shared_ptr<Connector>(std::make_shared<CannedDriver>(answers_));
  }
  lib::base::Result<std::unique_ptr<DriverConn>> Connect() override {
    return std::unique_ptr<DriverConn>(new CannedConn(answers_));
  }

 private:
  const CannedAnswers answers_;
};

}  // namespace lib::sql::testing
