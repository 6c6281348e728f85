// The program's own User message (schema user.proto, package pb): a player's identity on the
// platform. The protocol-buffer runtime encodes, decodes, sizes and merges it from the schema and
// holds its registration as "pb.User"; this header adds the getters that take an absent message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/pb/user.pb.h"

namespace pkg::pb {

using User = ::pb::User;

// The field of `user`, or 0 or empty text when `user` is null.
std::uint32_t GetID(const User* user);
std::int32_t GetAppID(const User* user);
const std::string& GetRegion(const User* user);
std::int32_t GetChannelID(const User* user);
std::int32_t GetHallID(const User* user);
const std::string& GetToken(const User* user);
const std::string& GetVersion(const User* user);

// The runtime's compact one-line text form.
std::string String(const User& user);

// gzip of the serialized descriptor of user.proto as registered, and the path {0} of User in it.
std::pair<std::string_view, std::vector<int>> Descriptor();

}  // namespace pkg::pb
