/*
 * Checks that an error's identity, kind and message hold up under wrapping, copying and sharing
 * between threads. Identity is the node an Error points to, so the tests set copies and wrappers
 * of one shared error against others with equal text. errShared() supplies that error to the
 * identity tests.
 */
#include "lib/base/error.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/no_destructor.h"

namespace lib::base {
namespace {

// Built once: a new Error per call would have its own node, and the identity checks would fail.
const Error& errShared() {
  static const NoDestructor<Error> err("sql: no rows in result set");
  return *err;
}

TEST(ErrorTest, KindIsKeptThroughWrapping) {
  const Error timeout(ErrorKind::kTimeout, "read tcp 127.0.0.1:6379: i/o timeout");
  EXPECT_EQ(timeout.Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timeout.Wrap("zadd").Wrap("club 7").Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timeout.Wrap("zadd").Message(), "zadd: read tcp 127.0.0.1:6379: i/o timeout");
  EXPECT_TRUE(Is(timeout.Wrap("zadd"), timeout));
  EXPECT_EQ(Error("plain").Kind(), ErrorKind::kOther);
  EXPECT_EQ(Error().Kind(), ErrorKind::kOther);
  EXPECT_EQ(Error(ErrorKind::kClosed, "").Message(), "unknown error");

  const Error plain("read tcp 127.0.0.1:6379: EOF");
  // As puts a new node around plain's, so the kind changes here while Is still reaches plain.
  const Error closed = plain.As(ErrorKind::kClosed);
  EXPECT_EQ(closed.Kind(), ErrorKind::kClosed);
  EXPECT_EQ(closed.Message(), plain.Message());
  EXPECT_TRUE(Is(closed, plain));
  EXPECT_EQ(plain.Kind(), ErrorKind::kOther) << "As leaves the error it was made from alone";
  EXPECT_TRUE(Error().As(ErrorKind::kTimeout).Ok());
}

TEST(ErrorTest, IsFollowsWrapping) {
  const Error copy = errShared();
  const Error once = errShared().Wrap("query clubs");
  // A chain of four nodes: run, rank, query clubs, shared. Is meets `once` at the third and the
  // shared error at the fourth.
  const Error thrice = once.Wrap("rank").Wrap("run");
  const Error sameText("sql: no rows in result set");
  const Error other("driver: bad connection");
  struct Case {
    const char* name;
    const Error& err;
    const Error& target;
    bool want;
  };
  // Brace initialisation keeps temporaries bound to the reference members, such as Error(), alive
  // as long as the array.
  const Case cases[] = {
      {"itself", errShared(), errShared(), true},
      {"a copy", copy, errShared(), true},
      {"wrapped once", once, errShared(), true},
      {"wrapped three times", thrice, errShared(), true},
      {"a wrapping level in between", thrice, once, true},
      {"the same text, another error", sameText, errShared(), false},
      {"wrapping the same text", sameText.Wrap("query clubs"), errShared(), false},
      {"the target wraps the error, not the other way", errShared(), once, false},
      {"another error", other, errShared(), false},
      {"a success", Error(), errShared(), false},
      {"an error is no success", errShared(), Error(), false},
      {"a success is a success", Error(), Error(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }
}

TEST(ErrorTest, EqualityIsIdentityNotText) {
  EXPECT_EQ(Error(errShared()), errShared());
  EXPECT_NE(Error("sql: no rows in result set"), errShared());
  // Wrapping makes a new node, so == differs where Is would still match.
  EXPECT_NE(errShared().Wrap("x"), errShared());
  EXPECT_EQ(Error(), Error());
  EXPECT_NE(Error("x"), Error());
}

TEST(ErrorTest, MessagesAreUnchanged) {
  EXPECT_EQ(errShared().Wrap("query clubs").Wrap("run").Message(),
            "run: query clubs: sql: no rows in result set");
  EXPECT_EQ(Error("").Message(), "unknown error");
  EXPECT_TRUE(Error().Wrap("x").Ok());
  EXPECT_EQ(Error().Message(), "");
}

TEST(ErrorTest, CopiesSharedAcrossThreadsStayTheSameError) {
  const Error root("shared");
  // Each worker writes only its own slot, and the inner scope joins them all before the slots are
  // read.
  Error seen[4];
  {
    std::jthread workers[4];
    for (int i = 0; i < 4; ++i) {
      workers[i] = std::jthread([&root, &seen, i] { seen[i] = root.Wrap(std::to_string(i)); });
    }
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Is(seen[i], root));
    EXPECT_EQ(seen[i].Message(), std::to_string(i) + ": shared");
  }
}

}  // namespace
}  // namespace lib::base
