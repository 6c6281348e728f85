// The configuration client's own settings, where they come from, and the addresses of the two
// service endpoints built from them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/socket.h>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"

namespace lib::vornic {

inline constexpr const char* kEnvAppID = "vornic_appid";
inline constexpr const char* kEnvCluster = "vornic_cluster";
inline constexpr const char* kEnvNamespaces = "vornic_namespaces";
inline constexpr const char* kEnvIP = "vornic_ip";
inline constexpr const char* kEnvTagName = "vornic_tagname";
inline constexpr const char* kEnvOneNamespaceMode = "vornic_onenamespacemode";
inline constexpr const char* kConfFileName = "vornic.json";
inline constexpr const char* kDefaultCluster = "default";
inline constexpr const char* kDefaultTagName = "config";
inline constexpr const char* kEnvNotSet = "environment variable not set";
// The wait between two long polls.
inline constexpr std::chrono::seconds kPollerInterval{2};

// Created once, then shared read-only by every part of the client.
struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // the service's host[:port], not this machine's
  bool OneNamespaceMode = false;
  std::string TagName;
  bool EnableLocalCache = false;
  // Not a setting: no file or environment sets it. A caller that waits on polls (a test) may
  // shorten it.
  std::chrono::milliseconds PollInterval = kPollerInterval;

  static constexpr auto Fields() {
    using lib::base::Field;
    return std::tuple{
        Field{"AppID", &Conf::AppID, R"(json:"appId")"},
        Field{"Cluster", &Conf::Cluster, R"(json:"cluster")"},
        Field{"NameSpaceNames", &Conf::NameSpaceNames, R"(json:"namespaceNames")"},
        Field{"IP", &Conf::IP, R"(json:"ip")"},
        Field{"OneNamespaceMode", &Conf::OneNamespaceMode, R"(json:"oneNamespaceMode")"},
        Field{"TagName", &Conf::TagName, R"(json:"tagname")"},
        Field{"EnableLocalCache", &Conf::EnableLocalCache, R"(json:"enable_local_cache")"}};
  }
  friend bool operator==(const Conf&, const Conf&) = default;
};

// Reads a JSON settings file (keys in any letter case). Nothing is defaulted or validated here.
// A file that cannot be opened also prints "err: <reason>" to standard output.
lib::base::Result<Conf> NewConf(const std::string& path);

// Reads the vornic_* environment variables; fails with "environment variable not set" when the
// application or the service address is missing.
lib::base::Result<Conf> NewConfWithENV();

// Escapes text as one query component: letters, digits and -_.~ stay, a blank becomes '+',
// every other byte %XX.
std::string queryEscape(std::string_view text);

// Address of a long poll carrying `notifications` (a JSON array).
std::string notificationURL(const Conf& conf, std::string_view notifications);
// Address of a fetch of `namespaceName`; asks the machine for its IPv4 address every time.
std::string configURL(const Conf& conf, std::string_view namespaceName,
                      std::string_view releaseKey);

// The machine's first usable IPv4 address in dotted form, or empty.
std::string getLocalIP();
// The 4-byte form of one interface address: nothing without a mask (not a network address), for
// a loopback address, or for an address with no IPv4 form.
std::optional<std::array<std::uint8_t, 4>> toIP4(const sockaddr* addr, const sockaddr* netmask);

}  // namespace lib::vornic
