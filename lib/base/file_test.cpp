/*
 * Runs ReplaceFile against a fresh directory per test and checks the result on disk: contents,
 * mode, links and how many entries remain.
 */
#include "lib/base/file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lib::base {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char pattern[] = "/tmp/replace-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Counts direct children, so a temporary file left beside the target adds one.
  int entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) {
      ++n;
    }
    return n;
  }

  std::filesystem::path dir_;
};

TEST_F(ReplaceFileTest, ReplacesWholeWithItsModeAndLeavesNothingBeside) {
  const std::filesystem::path path = dir_ / "out";
  // Under this mask a mode given at creation would lose its group and other bits, 0644 becoming
  // 0600. The old mask is restored before the first assertion, which may leave the test early.
  const mode_t old = ::umask(077);
  const Error first = ReplaceFile(path, "first", 0644);
  const Error second = ReplaceFile(path, "second", 0644);
  ::umask(old);
  ASSERT_TRUE(first.Ok() && second.Ok()) << first.Message() << second.Message();
  EXPECT_EQ(readAll(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "whatever the umask";
  EXPECT_EQ(entries(), 1) << "the temporary file is renamed, not left beside";
}

TEST_F(ReplaceFileTest, LinkAtTheNameIsReplacedNotWrittenThrough) {
  const std::filesystem::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const std::filesystem::path path = dir_ / "out";
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600).Ok());
  // Looks at the link itself, not at what it points to.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(readAll(victim), "keep");
}

TEST_F(ReplaceFileTest, FailureNamesThePathAndLeavesNothing) {
  // The parent directory does not exist, so creating the temporary file already fails.
  const std::filesystem::path path = dir_ / "missing" / "out";
  const Error err = ReplaceFile(path, "x", 0600);
  ASSERT_FALSE(err.Ok());
  EXPECT_NE(err.Message().find(path.string()), std::string::npos) << err.Message();
  EXPECT_EQ(entries(), 0);
}

}  // namespace
}  // namespace lib::base
