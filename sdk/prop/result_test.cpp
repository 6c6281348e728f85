/*
 * Checks when a Result counts as success, that the shared error values and the code table carry
 * the expected texts, and that the default logger reaches standard error. The values under test
 * are globals built at program load, so the tests only read them.
 */
#include "sdk/prop/result.h"

#include <gtest/gtest.h>

#include "sdk/prop/logger.h"

namespace sdk::prop {
namespace {

TEST(ResultTest, IsOK) {
  struct Case {
    std::int8_t code;
    lib::base::Error err;
    bool ok;
  };
  // Success needs both a code of 0 or 7 and no error: 7 with an error fails, and so does 3 without
  // one.
  const Case cases[] = {
      {0, {}, true},  {7, {}, true},  {0, ErrRequestTimeout, false}, {7, ErrClientClosed, false},
      {3, {}, false}, {8, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.code} << " " << c.err.Message());
    EXPECT_EQ((Result{.Code = c.code, .Err = c.err, .Data = {}}).IsOK(), c.ok);
  }
}

TEST(ResultTest, ErrorValues) {
  EXPECT_EQ(ErrClientClosed.Message(), "client has closed");
  EXPECT_FALSE(ErrClientClosed.Stack().empty());
  EXPECT_EQ(ErrRequestTimeout.Message(), "request timeout");
  Result r{.Code = 0, .Err = ErrClientClosed, .Data = {}};
  EXPECT_TRUE(r.Err == ErrClientClosed);
  EXPECT_FALSE(r.Err == ErrRequestTimeout);

  const std::pair<int, const char*> codes[] = {{1, "need try again"},      {2, "user not logined"},
                                               {3, "invalid session"},     {4, "data overflow"},
                                               {5, "user locked in room"}, {6, "invalid param"},
                                               {8, "operated timeout"}};
  // The size check makes a code added to the table fail here until it is listed too.
  EXPECT_EQ(CodeErrors.size(), std::size(codes));
  for (const auto& [code, text] : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CodeError(static_cast<std::int8_t>(code)).Message(), text);
  }
  for (int code : {0, 7, 9, -1}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(CodeError(static_cast<std::int8_t>(code)).Ok());
  }
}

TEST(LoggerTest, DefaultWritesFormattedLinesToStandardError) {
  // The capture redirects the file descriptor itself, so it also catches a logger created before
  // this point.
  testing::internal::CaptureStderr();
  Log->Debugf("prop %d %s", 42, "x");
  Log->Warnf("plain");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("prop 42 x"), std::string::npos) << out;
  EXPECT_NE(out.find("debug"), std::string::npos);
  EXPECT_NE(out.find("plain"), std::string::npos);
}

}  // namespace
}  // namespace sdk::prop
