/*
 * Reads fields of a User that may be null, prints one as text and hands out its gzipped schema.
 * Null falls back to the message's default instance, which is never destroyed, so the string
 * getters can return references.
 */
#include "pkg/pb/user.h"

#include <google/protobuf/text_format.h>

#include "sdk/protocol/runtime.h"

namespace pkg::pb {

namespace {

const User& orEmpty(const User* user) {
  return user != nullptr ? *user : User::default_instance();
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
  // The printer puts a space after each field; a text value ends in its quote, so only separators
  // are cut.
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

std::pair<std::string_view, std::vector<int>> Descriptor() {
  // Built once and kept, a failed compression included, so the returned view stays valid.
  static const std::string compressed = [] {
    auto gzipped = sdk::protocol::runtime::GzippedFileDescriptor(*User::descriptor()->file());
    return gzipped.Ok() ? *gzipped : std::string();
  }();
  return {compressed, {User::descriptor()->index()}};
}

}  // namespace pkg::pb
