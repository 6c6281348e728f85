#include "pkg/pb/user.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

namespace pkg::pb {

namespace {

const User& orEmpty(const User* user) {
  return user != nullptr ? *user : User::default_instance();
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip wrapper
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::uint32_t GetID(const User* user) {
  return orEmpty(user).id();
}
std::int32_t GetAppID(const User* user) {
  return orEmpty(user).appid();
}
const std::string& GetRegion(const User* user) {
  return orEmpty(user).region();
}
std::int32_t GetChannelID(const User* user) {
  return orEmpty(user).channelid();
}
std::int32_t GetHallID(const User* user) {
  return orEmpty(user).hallid();
}
const std::string& GetToken(const User* user) {
  return orEmpty(user).token();
}
const std::string& GetVersion(const User* user) {
  return orEmpty(user).version();
}

std::string String(const User& user) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(user, &out);
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

std::pair<std::string_view, std::vector<int>> Descriptor() {
  static const std::string compressed = [] {
    google::protobuf::FileDescriptorProto proto;
    User::descriptor()->file()->CopyTo(&proto);
    return gzip(proto.SerializeAsString());
  }();
  return {compressed, {User::descriptor()->index()}};
}

}  // namespace pkg::pb
