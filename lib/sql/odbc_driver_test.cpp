#include "lib/sql/odbc_driver.h"

#include <chrono>

#include <gtest/gtest.h>

namespace lib::sql {
namespace {

TEST(OdbcConnectionTextTest, DefaultDriverOnlyWhenNoneNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"Server=h;Port=1433", "DRIVER={FreeTDS};Server=h;Port=1433"},
      {"Driver={FreeTDS};Server=h", "Driver={FreeTDS};Server=h"},
      {"server=h; dsn=games", "server=h; dsn=games"},
      {"FILEDSN=/etc/x.dsn", "FILEDSN=/etc/x.dsn"},
      // A brace-quoted value may hold what looks like a key.
      {"PWD={a;DSN=b};Server=h", "DRIVER={FreeTDS};PWD={a;DSN=b};Server=h"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto text = OdbcConnectionText(in);
    ASSERT_TRUE(text.Ok());
    EXPECT_EQ(*text, want);
  }
  EXPECT_EQ(OdbcConnectionText("").Err().Message(), "odbc: empty connection text");
  EXPECT_FALSE(NewOdbcDriver()->OpenConnector(" ; ").Ok());
}

// No SQL Server runs here: a closed port must fail fast with the driver's SQLSTATE, and the
// message must not carry the password.
TEST(OdbcDriverTest, ClosedPortFailsClearly) {
  auto connector = NewOdbcDriver()->OpenConnector(
      "Server=127.0.0.1;Port=1;UID=sa;PWD=s3cret-pw;TDS_Version=7.4");
  ASSERT_TRUE(connector.Ok()) << connector.Err().Message();
  const auto start = std::chrono::steady_clock::now();
  auto conn = (*connector)->Connect();
  ASSERT_FALSE(conn.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::string message = conn.Err().Message();
  EXPECT_EQ(message.rfind("odbc: connect: ", 0), 0u) << message;
  EXPECT_NE(message.find("08001: [FreeTDS][SQL Server]Unable to connect"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(conn.Err().Kind(), lib::base::ErrorKind::kConnection) << "its SQLSTATE class is 08";

  // An unknown driver is reported by the driver manager.
  auto unknown = NewOdbcDriver()->OpenConnector("Driver={NoSuchDriver};Server=127.0.0.1");
  ASSERT_TRUE(unknown.Ok());
  auto failed = (*unknown)->Connect();
  ASSERT_FALSE(failed.Ok());
  EXPECT_NE(failed.Err().Message().find("[unixODBC][Driver Manager]Can't open lib 'NoSuchDriver'"),
            std::string::npos)
      << failed.Err().Message();
  EXPECT_EQ(failed.Err().Kind(), lib::base::ErrorKind::kOther) << failed.Err().Message();
}

}  // namespace
}  // namespace lib::sql
