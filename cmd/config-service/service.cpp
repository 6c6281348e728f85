/*
 * Turns a directory of files into numbered namespaces and serves them over HTTP, with long polling
 * for changes. A scan parses the files, compares them with namespaces_, publishes each difference
 * under a new notification number and wakes the held polls. A poll compares the client's numbers
 * with the current ones and answers with those that differ; the content itself is fetched through
 * /configs. The namespaces and the stop flag are shared under mu_, while scanMu_ lets one scan run
 * at a time. Start scans and binds before it launches the listener and scanner threads, and Stop
 * ends the scanner first.
 */
#include "cmd/config-service/service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "lib/base/sleep.h"

namespace cmd::config_service {

namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string hex64(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[v & 0xf];
    v >>= 4;
  }
  return out;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : s) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and would
    // flip the upper bits of h too.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The namespace segment as the client escapes it (a query component: '+' is a blank).
std::string unescapeSegment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] == '%' && i + 2 < raw.size() &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// The raw path segments of a request target, before any decoding.
std::vector<std::string_view> rawSegments(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string_view> segments;
  // Skips the leading slash: "/configs/app/default/db?x=1" gives configs, app, default and db, and
  // a trailing slash gives an empty last segment. The views point into the caller's text, which
  // must outlive them.
  std::size_t start = 1;
  while (start <= target.size()) {
    const std::size_t slash = target.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? target.size() : slash;
    segments.push_back(target.substr(start, end - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return segments;
}

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

// Splits each line at its first '=' or ':', so "a=b:c" maps a to "b:c". A repeated key keeps its
// last value, and a line without a separator becomes a key with an empty value. trim also removes
// the '\r' of CRLF files.
std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == '!') {
      continue;
    }
    const std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      entries[std::string(line)] = "";
      continue;
    }
    entries[std::string(trim(line.substr(0, sep)))] = std::string(trim(line.substr(sep + 1)));
  }
  return entries;
}

// An empty result tells Rescan to skip the file. A document is served whole under the single key
// "content" and keeps its full name, "db.yaml" for example, and the marker may stand anywhere in
// it; "db.properties" is parsed into entries and becomes "db".
std::string NamespaceOfFile(const std::string& fileName, bool& document) {
  document = false;
  if (fileName.empty() || fileName.front() == '.' || fileName.back() == '~') {
    return {};
  }
  for (const char* marker : {".yaml", ".yml", ".json", ".xml", ".txt"}) {
    if (fileName.find(marker) != std::string::npos) {
      document = true;
      return fileName;
    }
  }
  constexpr std::string_view kSuffix = ".properties";
  if (fileName.size() > kSuffix.size() && fileName.ends_with(kSuffix)) {
    return fileName.substr(0, fileName.size() - kSuffix.size());
  }
  return fileName;
}

Service::Service(Options options) : options_(std::move(options)) {
  options_.hold = std::clamp(options_.hold, std::chrono::milliseconds::zero(), kMaxHold);
  options_.scanInterval = std::clamp(options_.scanInterval, kMinScanInterval, kMaxScanInterval);
}

Service::~Service() {
  Stop();
}

// The caller must hold mu_. One counter serves all namespaces, so two publications never share a
// number. The release key contains that number, as in "7-" plus eight hash digits, so content put
// back to an earlier state still gets a new key.
void Service::publish(const std::string& name, std::map<std::string, std::string> entries,
                      std::string source) {
  Namespace& ns = namespaces_[name];
  ns.entries = std::move(entries);
  ns.source = std::move(source);
  ns.notificationId = ++lastNotificationId_;
  ns.releaseKey = std::to_string(ns.notificationId) + "-" + hex64(fnv1a(ns.source)).substr(0, 8);
}

bool Service::Rescan() {
  std::lock_guard scanLock(scanMu_);
  // Files are read into this map before mu_ is taken, so requests do not wait for the disk. The
  // lock order is scanMu_, then mu_.
  std::map<std::string, std::pair<std::map<std::string, std::string>, std::string>> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(options_.dir, ec)) {
    if (!entry.is_regular_file(ec)) {
      continue;
    }
    bool document = false;
    const std::string name = NamespaceOfFile(entry.path().filename().string(), document);
    std::string text;
    if (name.empty() || !readFile(entry.path(), text)) {
      continue;
    }
    auto entries =
        document ? std::map<std::string, std::string>{{"content", text}} : ParseProperties(text);
    seen[name] = {std::move(entries), std::move(text)};
  }
  if (ec) {
    return false;  // an unreadable directory changes nothing
  }
  bool published = false;
  std::lock_guard lock(mu_);
  for (auto& [name, content] : seen) {
    auto it = namespaces_.find(name);
    if (it != namespaces_.end() && it->second.source == content.second &&
        it->second.entries == content.first) {
      continue;
    }
    publish(name, std::move(content.first), std::move(content.second));
    published = true;
  }
  for (auto& [name, ns] : namespaces_) {
    // A namespace whose file is gone is emptied, not erased, so its number rises and waiting
    // clients hear of it. The emptiness test keeps later scans from publishing it again. The name
    // is already in the map, so publish inserts nothing while the loop walks it.
    if (!seen.contains(name) && !(ns.entries.empty() && ns.source.empty())) {
      publish(name, {}, {});
      published = true;
    }
  }
  if (published) {
    changed_.notify_all();
  }
  return published;
}

bool Service::Lookup(const std::string& name, Namespace& out) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) {
    return false;
  }
  out = it->second;
  return true;
}

lib::base::Error Service::Start() {
  std::error_code ec;
  if (!fs::is_directory(options_.dir, ec)) {
    return lib::base::Error("not a directory: " + options_.dir);
  }
  // Scanned before the port is bound, so the first request already finds the namespaces.
  Rescan();
  server_ = std::make_unique<httplib::Server>();
  // Every held long poll occupies a worker.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_timeout(1);  // bounds how long Stop waits for idle connections

  server_->Get(R"(/configs/([^/]*)/([^/]*)/([^/]+))", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
    // Taken from the raw target and not from the regex captures, so that unescapeSegment does the
    // decoding and reads '+' as a blank. "configs" is segment 0, hence four. The app id and
    // cluster are only echoed back; the name alone selects the content.
    const auto segments = rawSegments(req.target);
    if (segments.size() != 4) {
      res.status = 404;
      return;
    }
    const std::string appId = unescapeSegment(segments[1]);
    const std::string cluster = unescapeSegment(segments[2]);
    const std::string name = unescapeSegment(segments[3]);
    const std::string releaseKey = req.get_param_value("releaseKey");
    Namespace ns;
    if (!Lookup(name, ns)) {
      res.status = 404;
      return;
    }
    if (!releaseKey.empty() && releaseKey == ns.releaseKey) {
      res.status = 304;
      return;
    }
    nlohmann::ordered_json body = {{"appId", appId},
                                   {"cluster", cluster},
                                   {"namespaceName", name},
                                   {"configurations", ns.entries},
                                   {"releaseKey", ns.releaseKey}};
    // The replace handler substitutes invalid UTF-8 from a file, where the default one would
    // throw.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json;charset=UTF-8");
  });

  server_->Get("/notifications/v2", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, missing or malformed text gives a discarded value, which is not an
    // array and so ends in the 400 below.
    auto sent = nlohmann::json::parse(req.get_param_value("notifications"), nullptr, false);
    if (!sent.is_array()) {
      res.status = 400;
      res.set_content("notifications must be a JSON array", "text/plain");
      return;
    }
    std::vector<std::pair<std::string, std::int64_t>> watched;
    for (const auto& item : sent) {
      if (!item.is_object()) {
        continue;
      }
      // Fetched as plain JSON values and checked afterwards, so a field of the wrong type becomes
      // "" or 0 instead of throwing.
      const auto name = item.value("namespaceName", nlohmann::json(""));
      const auto id = item.value("notificationId", nlohmann::json(0));
      watched.emplace_back(name.is_string() ? name.get<std::string>() : "",
                           id.is_number_integer() ? id.get<std::int64_t>() : 0);
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    // A client's first poll sends -1, which differs from every number, so it learns them all
    // at once; an unknown namespace counts as 0 until its file appears.
    auto collect = [&] {
      for (const auto& [name, id] : watched) {
        auto it = namespaces_.find(name);
        const std::int64_t current = it == namespaces_.end() ? 0 : it->second.notificationId;
        if (id != current) {
          answer.push_back({{"namespaceName", name}, {"notificationId", current}});
        }
      }
    };
    std::unique_lock lock(mu_);
    // Fixed once, before the loop: changes to namespaces this client does not watch wake the poll
    // but do not lengthen its hold.
    const auto deadline = std::chrono::steady_clock::now() + options_.hold;
    while (true) {
      collect();
      if (!answer.empty() || stopping_) {
        break;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // A last look, as a change may arrive just when the time runs out. The answer is still
        // empty here, so nothing is listed twice.
        collect();
        break;
      }
    }
    lock.unlock();
    if (answer.empty()) {
      res.status = 304;
      return;
    }
    res.set_content(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json;charset=UTF-8");
  });

  port_ = options_.port == 0
              ? server_->bind_to_any_port(options_.host)
              : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    server_.reset();
    return lib::base::Error("cannot listen on " + options_.host + ":" +
                            std::to_string(options_.port));
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the server runs would be lost and the listener never end.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  scanner_ = std::jthread([this](std::stop_token stop) { scanLoop(stop); });
  return {};
}

void Service::scanLoop(std::stop_token stop) {
  while (lib::base::SleepFor(stop, options_.scanInterval)) {
    Rescan();
  }
}

// The order matters. stopping_ is set under mu_ so that a poll between its check and its wait
// cannot miss the wake-up, and the polls must return before the listener can be joined, since
// their handlers occupy the server's workers. The server is destroyed only after that join. A
// second call, such as the destructor's after an explicit Stop, finds nothing left to join.
void Service::Stop() {
  if (scanner_.joinable()) {
    scanner_.request_stop();
    scanner_.join();
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) {
    server_->stop();
  }
  if (listener_.joinable()) {
    listener_.join();
  }
  server_.reset();
}

}  // namespace cmd::config_service
