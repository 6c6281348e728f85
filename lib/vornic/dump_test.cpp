#include "lib/vornic/dump.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/vornic/cache.h"
#include "lib/vornic/requester.h"

namespace lib::vornic {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

const std::string kOuterDefinition =
    bytes({0x2d, 0xff, 0x83, 0x04, 0x01, 0x01, 0x1c}) + "map[string]map[string]string" +
    bytes({0x01, 0xff, 0x84, 0x00, 0x01, 0x0c, 0x01, 0xff, 0x82, 0x00, 0x00});
const std::string kInnerDefinition =
    bytes({0x21, 0xff, 0x81, 0x04, 0x01, 0x01, 0x11}) + "map[string]string" +
    bytes({0x01, 0xff, 0x82, 0x00, 0x01, 0x0c, 0x01, 0x0c, 0x00, 0x00});

TEST(DumpTest, ExactBytes) {
  ASSERT_EQ(kOuterDefinition.size(), 46u);
  ASSERT_EQ(kInnerDefinition.size(), 34u);
  const std::string value =
      bytes({0x15, 0xff, 0x84, 0x00, 0x01, 0x0b}) + "application" + bytes({1, 1, 0x61, 1, 0x31});
  ASSERT_EQ(value.size(), 22u);
  EXPECT_EQ(EncodeDump({{"application", {{"a", "1"}}}}),
            kOuterDefinition + kInnerDefinition + value);
  EXPECT_EQ(EncodeDump({}), kOuterDefinition + kInnerDefinition + bytes({0x04, 0xff, 0x84, 0, 0}));
}

TEST(DumpTest, RoundTrip) {
  const NamespaceMap cases[] = {
      {},
      {{"", {}}, {"empty", {{"", ""}}}},
      // Texts of 128 bytes and more carry a multi-byte length, and so does the message.
      {{"app.yaml", {{"content", std::string(300, 'y')}}},
       {"application", {{"k" + std::string(200, 'k'), "v"}, {"密码", "秘密\n\0x"}}}},
  };
  for (const auto& want : cases) {
    auto got = DecodeDump(EncodeDump(want));
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(DumpTest, TypeNumbersComeFromTheStream) {
  // The same shapes under other numbers (and names) read the same.
  std::string outer = kOuterDefinition, inner = kInnerDefinition;
  outer[2] = static_cast<char>(0x8b);   // -70
  outer[37] = static_cast<char>(0x8c);  // its own number, 70
  outer[43] = static_cast<char>(0x8e);  // element type 71
  inner[2] = static_cast<char>(0x8d);   // -71
  inner[26] = static_cast<char>(0x8e);  // 71
  const std::string value = bytes({0x07, 0xff, 0x8c, 0x00, 0x01, 0x01, 0x61, 0x00});
  auto got = DecodeDump(inner + outer + value);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(*got, (NamespaceMap{{"a", {}}}));
}

TEST(DumpTest, RejectsOtherShapesAndDamage) {
  const std::string good = EncodeDump({{"application", {{"a", "1"}, {"b", "22"}}}});
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeDump(good.substr(0, n)).Ok());
  }
  const std::string innerValue = bytes({0x07, 0xff, 0x82, 0x00, 0x01, 0x01, 0x61, 0x00});
  // A struct definition (field 2 of the definition record) instead of a map.
  std::string structDef = kOuterDefinition;
  structDef[3] = 0x03;
  std::string extra = good;
  extra[0x2d + 1 + 0x21 + 1] = static_cast<char>(good[0x2d + 1 + 0x21 + 1] + 1);  // length + 1
  const std::pair<const char*, std::string> cases[] = {
      {"value of the inner shape", kOuterDefinition + kInnerDefinition + innerValue},
      {"value of an undefined type", bytes({0x04, 0xff, 0x90, 0, 0})},
      {"struct definition", structDef + kInnerDefinition + good.substr(80)},
      {"outer without inner", kOuterDefinition + good.substr(80)},
      {"message longer than stream", extra},
      {"garbage", "not a dump at all"},
      // The lowest 64-bit number has no positive counterpart to define.
      {"lowest type number", bytes({0x09, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& [what, stream] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(DecodeDump(stream).Ok());
  }
}

class DumpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vornic-dump-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(DumpFileTest, WritesOwnerOnlyAtomicallyAndLoads) {
  namespaceCache set;
  set.mustGetCache("application")->set("a", "1");
  const std::string path = (dir_ / ".1001_default").string();
  // A stale world-readable file from an older writer is replaced, not reused.
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0755);
  ASSERT_TRUE(set.dump(path).Ok());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), EncodeDump({{"application", {{"a", "1"}}}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "temporary left";

  namespaceCache loaded;
  loaded.mustGetCache("stale")->set("x", "y");
  ASSERT_TRUE(loaded.load(path).Ok());
  EXPECT_EQ(loaded.snapshot(), (NamespaceMap{{"application", {{"a", "1"}}}}));
}

// Whoever can write the working directory plants links where the dump's temporary file and the
// dump itself go; the dump, secrets and all, must not land in the file they point to.
TEST_F(DumpFileTest, PlantedLinksDoNotRedirectTheWrite) {
  const std::filesystem::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  const std::string path = (dir_ / ".1001_default").string();
  std::vector<std::string> planted;
  for (int i = 0; i < 64; ++i) {  // the names a writer of this process picks from a counter
    planted.push_back(path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));
  }
  planted.push_back(path);
  for (const auto& link : planted) {
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0) << link;
  }

  namespaceCache set;
  set.mustGetCache("application")->set("password", "s3cret");
  ASSERT_TRUE(set.dump(path).Ok());
  ASSERT_TRUE(set.dump(path).Ok());

  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at the dump's name is replaced, not followed";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), EncodeDump({{"application", {{"password", "s3cret"}}}}));
  for (std::size_t i = 0; i + 1 < planted.size(); ++i) {
    ASSERT_EQ(::lstat(planted[i].c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << planted[i];
  }
  // The dump, the victim and the links at the temporary names: no temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}),
            static_cast<std::ptrdiff_t>(planted.size() + 1));
}

TEST_F(DumpFileTest, LoadFailuresLeaveTheSetEmpty) {
  const std::string garbled = (dir_ / "garbled").string();
  std::ofstream(garbled) << EncodeDump({{"a", {{"k", "v"}}}}).substr(0, 60);
  for (const std::string& path : {(dir_ / "missing").string(), garbled}) {
    SCOPED_TRACE(path);
    namespaceCache set;
    set.mustGetCache("application")->set("a", "1");
    EXPECT_FALSE(set.load(path).Ok());
    EXPECT_TRUE(set.snapshot().empty());
  }
  namespaceCache set;
  EXPECT_FALSE(set.dump((dir_ / "no-such-dir" / "f").string()).Ok());
}

// Whoever can write the working directory must not hold start-up, or fill the memory, with what
// they put at the dump's name: only a regular file of at most a fetch body's size is read.
TEST_F(DumpFileTest, OnlyASmallRegularFileIsRead) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = (dir_ / "zero").string();
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string sparse = (dir_ / "sparse").string();
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, std::uintmax_t{1} << 30);
  const std::string atBound = (dir_ / "at-bound").string();
  std::ofstream(atBound).close();
  std::filesystem::resize_file(atBound, kMaxBodyBytes);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {sparse, "read " + sparse + ": larger than 4194304 bytes"},
      {atBound, "decode dump: "},  // read whole, then refused as the garbage it is
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    namespaceCache set;
    set.mustGetCache("application")->set("a", "1");
    const lib::base::Error err = set.load(path);
    EXPECT_EQ(err.Message().substr(0, want.size()), want) << err.Message();
    EXPECT_FALSE(err.Ok());
    EXPECT_TRUE(set.snapshot().empty());
  }

  // A link to a regular dump file is read through.
  const std::string dumped = (dir_ / "dumped").string();
  std::ofstream(dumped) << EncodeDump({{"application", {{"a", "1"}}}});
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(dumped.c_str(), link.c_str()), 0);
  namespaceCache set;
  ASSERT_TRUE(set.load(link).Ok());
  EXPECT_EQ(set.snapshot(), (NamespaceMap{{"application", {{"a", "1"}}}}));
}

}  // namespace
}  // namespace lib::vornic
