/*
 * Checks the data-source parser through its two public functions, ParseMysqlDSN and ParseDuration,
 * without a server. Tables of texts run through one loop per test, with the text as the trace so
 * that a failure names its row. They cover where the text is split, defaults and overrides of the
 * time-outs, the limits on long durations, and error messages that must not hold the password. An
 * ASSERT on the result comes before its value or error is read, and a failing one ends the whole
 * test, leaving the later rows unrun.
 */
#include "lib/sql/mysql_dsn.h"

#include <gtest/gtest.h>

namespace lib::sql {
namespace {

TEST(MysqlDsnTest, SplitsUserPasswordAddressDatabase) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* passwd;
    const char* host;
    unsigned int port;
    const char* db;
  };
  // The rows with "@" inside the password or the database name exercise the backward search. For
  // "u:p@tcp(h:1)/g@x" the last "@" leaves "x", which has no slash, so the split moves back to the
  // first one. For "u:p@w:d@tcp(h:1)/g" the last one already fits, and the password keeps the
  // other.
  const Case cases[] = {
      {"u:p@tcp(10.0.0.1:3307)/game?charset=utf8mb4", "u", "p", "10.0.0.1", 3307, "game"},
      {"u:p@tcp(db.example)/game?charset=utf8mb4", "u", "p", "db.example", 3306, "game"},
      {"u:p@w:d@tcp(h:1)/g?charset=utf8mb4", "u", "p@w:d", "h", 1, "g"},
      {"u:a/b?c@tcp(h:1)/g?charset=utf8mb4", "u", "a/b?c", "h", 1, "g"},
      {"us@er:pw@tcp(h:1)/g", "us@er", "pw", "h", 1, "g"},
      {"u:@tcp(h:1)/g", "u", "", "h", 1, "g"},
      {"u:p@tcp([::1]:3310)/g", "u", "p", "::1", 3310, "g"},
      {"u:p@tcp(localhost)/", "u", "p", "localhost", 3306, ""},
      {"u:p@/g", "u", "p", "127.0.0.1", 3306, "g"},
      {"tcp(h:2)/g", "", "", "h", 2, "g"},
      {"u:p@tcp(h:1)/g@x", "u", "p", "h", 1, "g@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMysqlDSN(c.dsn);
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().Message();
    EXPECT_EQ(cfg->User, c.user);
    EXPECT_EQ(cfg->Passwd, c.passwd);
    EXPECT_EQ(cfg->Net, "tcp");
    EXPECT_EQ(cfg->Host, c.host);
    EXPECT_EQ(cfg->Port, c.port);
    EXPECT_EQ(cfg->DBName, c.db);
  }
}

TEST(MysqlDsnTest, Parameters) {
  auto cfg = ParseMysqlDSN("u:p@tcp(h)/g?charset=utf8mb4,utf8&timeout=1500ms&readTimeout=1m");
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Message();
  EXPECT_EQ(cfg->Charsets, (std::vector<std::string>{"utf8mb4", "utf8"}));
  EXPECT_EQ(cfg->Timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg->ReadTimeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(cfg->WriteTimeout, kDefaultWriteTimeout) << "unset: the default";

  // The slashes of the socket path lie inside the parentheses, so they do not start the database
  // name, which is empty here.
  auto sock = ParseMysqlDSN("root@unix(/tmp/my.sock)/");
  ASSERT_TRUE(sock.Ok()) << sock.Err().Message();
  EXPECT_EQ(sock->Net, "unix");
  EXPECT_EQ(sock->Socket, "/tmp/my.sock");
  EXPECT_EQ(sock->User, "root");
}

TEST(MysqlDsnTest, TimeOutsHaveDefaultsThatTheTextCanChangeOrTurnOff) {
  using std::chrono::milliseconds;
  struct Case {
    const char* dsn;
    milliseconds dial, read, write, statement;
  };
  // One row leaves everything at the defaults, one sets all four values, and one sets two, to show
  // that the others keep their defaults. A 0 must come out as 0 and not fall back to the default.
  const Case cases[] = {
      {"u:p@tcp(h:1)/g?charset=utf8mb4", kDefaultDialTimeout, kDefaultReadTimeout,
       kDefaultWriteTimeout, kDefaultStatementTimeout},
      {"u:p@tcp(h:1)/g?timeout=1s&readTimeout=0&writeTimeout=2m&statementTimeout=0",
       milliseconds(1000), milliseconds(0), milliseconds(120000), milliseconds(0)},
      {"u:p@tcp(h:1)/g?readTimeout=250ms&statementTimeout=1m30s", kDefaultDialTimeout,
       milliseconds(250), kDefaultWriteTimeout, milliseconds(90000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMysqlDSN(c.dsn);
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().Message();
    EXPECT_EQ(cfg->Timeout, c.dial);
    EXPECT_EQ(cfg->ReadTimeout, c.read);
    EXPECT_EQ(cfg->WriteTimeout, c.write);
    EXPECT_EQ(cfg->StatementTimeout, c.statement);
  }
}

// The client library counts the dial, read and write time-outs in milliseconds in an int, from
// whole seconds: past 2147483 s one would wrap around to a short time-out or to none, so the text
// is refused. The statement time-out is the driver's own and takes any duration.
TEST(MysqlDsnTest, TimeOutsLongerThanTheClientLibraryCanCountAreRefused) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    bool connectorTakesIt;
  };
  // The limit is 2147483000 ms, and the parser compares after rounding up to whole milliseconds:
  // "2147482000.5ms" becomes 2147482001 and passes, while "2147483000.5ms" becomes 2147483001 and
  // is refused. "596h31m23s" is 2145600 + 1860 + 23 = 2147483 s, exactly the limit.
  const Case cases[] = {
      {"2147483s", true},         // the longest
      {"596h31m23s", true},       // the same
      {"2147482000.5ms", true},   // rounded up to whole seconds: 2147483 s
      {"2147483000.5ms", false},  // 2147484 s
      {"2147484s", false},        // -2147483296 ms: no time-out at all
      {"4294968s", false},        // 704 ms
      {"4294967296s", false},     // 2^32 s: 0, no time-out
      {"4294967297s", false},     // 1 s
      {"2562047h", false},        // the longest duration there is
  };
  struct Param {
    const char* name;
    // A pointer to member lets the one loop below read whichever field the parameter sets.
    milliseconds MysqlConfig::*field;
    bool counted;  // by the client library
  };
  const Param params[] = {
      {"timeout", &MysqlConfig::Timeout, true},
      {"readTimeout", &MysqlConfig::ReadTimeout, true},
      {"writeTimeout", &MysqlConfig::WriteTimeout, true},
      {"statementTimeout", &MysqlConfig::StatementTimeout, false},
  };
  for (const Param& p : params) {
    for (const Case& c : cases) {
      const std::string dsn = std::string("u:s3cr3t@tcp(h:1)/g?") + p.name + "=" + c.value;
      SCOPED_TRACE(dsn);
      auto cfg = ParseMysqlDSN(dsn);
      // statementTimeout has to accept every row, including those refused for the other three
      // parameters.
      if (c.connectorTakesIt || !p.counted) {
        ASSERT_TRUE(cfg.Ok()) << cfg.Err().Message();
        // The expected value comes from ParseDuration itself, so this shows that the duration
        // reaches the right field unchanged; the arithmetic is checked in the Durations test.
        EXPECT_EQ((*cfg).*p.field, *ParseDuration(c.value));
        continue;
      }
      ASSERT_FALSE(cfg.Ok());
      // The whole message is compared, so rewording it in the parser means changing it here too.
      // The value is quoted after unescaping, which leaves these rows as they are.
      EXPECT_EQ(cfg.Err().Message(), std::string("invalid DSN: ") + p.name + ": \"" + c.value +
                                         "\" is longer than the client library can wait "
                                         "(2147483s at most; 0 turns it off)");
    }
  }
}

TEST(MysqlDsnTest, RejectsBadTextsWithoutQuotingThePassword) {
  // Each text has a single "@". Once that split fails, the parser also tries the whole text,
  // password included, which fails at the colon after "u"; the error returned must be the one from
  // the split.
  const char* cases[] = {
      "u:s3cr3t@tcp(h:1)",                 // no database slash
      "u:s3cr3t@tcp(h:1/g",                // address not closed
      "u:s3cr3t@tcp(h:0)/g",               // port out of range
      "u:s3cr3t@tcp(h:x)/g",               // port not a number
      "u:s3cr3t@tcp(h:1)/g?colour=blue",   // unknown parameter
      "u:s3cr3t@tcp(h:1)/g?timeout=soon",  // bad duration
      "u:s3cr3t@udp(h:1)/g",               // unknown network
  };
  for (const char* dsn : cases) {
    SCOPED_TRACE(dsn);
    auto cfg = ParseMysqlDSN(dsn);
    ASSERT_FALSE(cfg.Ok());
    EXPECT_EQ(cfg.Err().Message().find("s3cr3t"), std::string::npos) << cfg.Err().Message();
  }
}

TEST(MysqlDsnTest, Durations) {
  // 3600000 + 120000 + 3500 ms; the fraction belongs to the seconds alone.
  EXPECT_EQ(*ParseDuration("1h2m3.5s"), std::chrono::milliseconds(3723500));
  EXPECT_EQ(*ParseDuration("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(*ParseDuration("1us"), std::chrono::milliseconds(1));  // rounded up, never to 0
  // A number without a unit is refused unless the whole text is "0".
  EXPECT_FALSE(ParseDuration("5").Ok());
  EXPECT_FALSE(ParseDuration("").Ok());
  // Longer than 64 bits of nanoseconds hold.
  EXPECT_EQ(*ParseDuration("2562047h"), std::chrono::milliseconds(9223369200000));
  // One hour more than the longest accepted: 9223372800000 ms, above the limit of about
  // 9223372036854.8 ms.
  EXPECT_FALSE(ParseDuration("2562048h").Ok());
  // The seconds still fit a double, so it is the check on the sum that refuses this text, not the
  // number parsing.
  EXPECT_FALSE(ParseDuration("1h5555555555555555255555s").Ok());
}

}  // namespace
}  // namespace lib::sql
