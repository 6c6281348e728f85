/*
 * Builds a Conf from a JSON file or from environment variables, then turns it into the two request
 * URLs. NewConf leaves absent settings at Conf's initial values, while NewConfWithENV fills in the
 * cluster and insists on an application and an address. Both URL builders escape names through
 * queryEscape, and configURL also appends the address that getLocalIP finds by running toIP4 over
 * the machine's interfaces. No state is kept between calls.
 */
#include "lib/vornic/conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include "lib/vornic/decoder.h"
#include "lib/vornic/value.h"

namespace lib::vornic {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Keeps empty items: "a,,b" gives "a", "" and "b", and empty text gives one empty item, so the
// result never has zero items.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      items.push_back(text.substr(start));
      return items;
    }
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

lib::base::Result<Conf> NewConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    lib::base::Error err("open " + path + ": " + std::strerror(errno));
    std::cout << "err: " << err.Message() << std::endl;
    return err;
  }
  // One JSON value is read from the start of the file; whatever follows it is not looked at.
  nlohmann::ordered_json json;
  // The stream operator throws on malformed or empty input; catching it here turns that into an
  // Error result.
  try {
    in >> json;
  } catch (const std::exception& e) {
    return lib::base::Error(std::string("decode ") + path + ": " + e.what());
  }
  Conf conf;
  // A file holding just null counts as no settings and succeeds with an untouched Conf.
  if (json.is_null()) {
    return conf;
  }
  if (!json.is_object()) {
    return lib::base::Error("decode " + path + ": settings must be a JSON object");
  }
  if (auto err = Decoder("json").Decode(FromJson(json), conf); !err.Ok()) {
    return err.Wrap("decode " + path);
  }
  return conf;
}

lib::base::Result<Conf> NewConfWithENV() {
  Conf conf;
  conf.AppID = env(kEnvAppID);
  conf.Cluster = env(kEnvCluster);
  conf.NameSpaceNames = splitComma(env(kEnvNamespaces));
  conf.IP = env(kEnvIP);
  conf.TagName = env(kEnvTagName);
  const std::string one = env(kEnvOneNamespaceMode);
  conf.OneNamespaceMode = one == "1" || one == "yes";
  conf.EnableLocalCache = false;
  if (conf.AppID.empty() || conf.IP.empty()) {
    return lib::base::Error(kEnvNotSet);
  }
  if (conf.Cluster.empty()) {
    conf.Cluster = kDefaultCluster;
  }
  return conf;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Plain char may be signed; without the cast, byte 0xC3 could be negative and c >> 4 would
    // index outside kHex. As unsigned it gives 12 and 3, hence %C3.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string notificationURL(const Conf& conf, std::string_view notifications) {
  return "http://" + conf.IP + "/notifications/v2?appId=" + queryEscape(conf.AppID) +
         "&cluster=" + queryEscape(conf.Cluster) + "&notifications=" + queryEscape(notifications);
}

std::string configURL(const Conf& conf, std::string_view namespaceName,
                      std::string_view releaseKey) {
  return "http://" + conf.IP + "/configs/" + queryEscape(conf.AppID) + "/" +
         queryEscape(conf.Cluster) + "/" + queryEscape(namespaceName) +
         "?releaseKey=" + std::string(releaseKey) + "&ip=" + getLocalIP();
}

std::string getLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {};
  }
  std::string found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (auto ip = toIP4(it->ifa_addr, it->ifa_netmask)) {
      char buf[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, ip->data(), buf, sizeof buf) != nullptr) {
        found = buf;
        // Leaves the loop rather than the function, so the list is still released below.
        break;
      }
    }
  }
  freeifaddrs(list);
  return found;
}

std::optional<std::array<std::uint8_t, 4>> toIP4(const sockaddr* addr, const sockaddr* netmask) {
  if (addr == nullptr || netmask == nullptr) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> ip{};
  if (addr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(ip.data(), &in4->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
      return std::nullopt;
    }
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return std::nullopt;
    }
    std::memcpy(ip.data(), in6->sin6_addr.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  if (ip[0] == 127) {
    return std::nullopt;
  }
  return ip;
}

}  // namespace lib::vornic
