/*
 * Pins the wire bytes of User, the null-tolerant getters, the one-line text and the schema
 * registration. Expected bytes are written as spaced hex, so a mismatch can be read tag by tag.
 * The schema is checked twice: in the runtime's generated pool, and again after unzipping and
 * parsing what Descriptor() returns.
 */
#include "pkg/pb/user.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "lib/zlib/zstream.h"

namespace pkg::pb {
namespace {

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    if (!out.empty()) {
      out += ' ';
    }
    // Without the cast, a byte from 80 up could be negative where char is signed and index before
    // the table.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

TEST(UserTest, ByteVectors) {
  User empty;
  EXPECT_EQ(empty.SerializeAsString(), "");

  User user;
  user.set_id(1);
  user.set_region("cn");
  // A tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, 1A is field 3
  // with a length, here 02.
  EXPECT_EQ(hex(user.SerializeAsString()), "08 01 1A 02 63 6E");

  User negative;
  negative.set_appid(-1);
  // A negative int32 is sign-extended to 64 bits, so its varint takes ten bytes: nine of seven
  // bits and a last 01.
  EXPECT_EQ(hex(negative.SerializeAsString()), "10 FF FF FF FF FF FF FF FF FF 01");

  User all;
  all.set_id(4294967295u);
  all.set_channelid(-2);
  all.set_hallid(3);
  all.set_token("t");
  all.set_version("1.0");
  EXPECT_EQ(hex(all.SerializeAsString()),
            "08 FF FF FF FF 0F 20 FE FF FF FF FF FF FF FF FF 01 28 03 32 01 74 3A 03 31 2E 30");
}

TEST(UserTest, UnknownFieldsAreKeptAfterTheKnownOnes) {
  User user;
  // Tag 40 is field 8, which the schema lacks; it comes before the ID here but is written after
  // it.
  ASSERT_TRUE(user.ParseFromString(std::string("\x40\x05\x08\x02", 4)));
  EXPECT_EQ(GetID(&user), 2u);
  EXPECT_EQ(hex(user.SerializeAsString()), "08 02 40 05");
  user.Clear();
  EXPECT_EQ(user.SerializeAsString(), "");
}

TEST(UserTest, GettersOfAnAbsentUser) {
  EXPECT_EQ(GetID(nullptr), 0u);
  EXPECT_EQ(GetAppID(nullptr), 0);
  EXPECT_EQ(GetRegion(nullptr), "");
  EXPECT_EQ(GetChannelID(nullptr), 0);
  EXPECT_EQ(GetHallID(nullptr), 0);
  EXPECT_EQ(GetToken(nullptr), "");
  EXPECT_EQ(GetVersion(nullptr), "");

  User user;
  user.set_appid(-7);
  user.set_version("v2");
  EXPECT_EQ(GetAppID(&user), -7);
  EXPECT_EQ(GetVersion(&user), "v2");
  // Unset fields are left out, and no space follows the last one.
  EXPECT_EQ(String(user), "AppID: -7 Version: \"v2\"");
}

TEST(UserTest, RegisteredWithItsFile) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* d = pool->FindMessageTypeByName("pb.User");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, User::descriptor());
  EXPECT_EQ(d->file()->name(), "user.proto");
  EXPECT_EQ(d->file()->dependency_count(), 0);
  ASSERT_EQ(d->field_count(), 7);
  const char* names[] = {"ID", "AppID", "Region", "ChannelID", "HallID", "Token", "Version"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(d->field(i)->name(), names[i]);
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_EQ(d->field(i)->json_name(), names[i]);
  }

  const auto [compressed, path] = Descriptor();
  // The path is the index of User among the file's top-level messages, matching message_type(0)
  // below.
  EXPECT_EQ(path, std::vector<int>{0});
  const auto inflated = lib::zlib::Gunzip(compressed);
  ASSERT_TRUE(inflated.Ok()) << inflated.Err().Message();
  const std::string& raw = *inflated;
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(raw));
  EXPECT_EQ(file.name(), "user.proto");
  EXPECT_EQ(file.package(), "pb");
  EXPECT_EQ(file.syntax(), "proto3");
  ASSERT_EQ(file.message_type_size(), 1);
  EXPECT_EQ(file.message_type(0).name(), "User");
}

}  // namespace
}  // namespace pkg::pb
