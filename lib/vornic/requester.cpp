#include "lib/vornic/requester.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <curl/curl.h>

namespace lib::vornic {

namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The one owner of a transfer handle: moved, never copied, so it is freed exactly once.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// Worded as the refused dial it stands for, like the other clients of this program word it.
constexpr std::string_view kSelfConnected = "connect: connection refused (connected to itself)";

// What the callbacks of one exchange share. They are called from C and must not throw: each
// failure is recorded here and the transfer aborted.
struct Transfer {
  CURL* handle = nullptr;
  std::stop_token stop;
  std::string body;
  bool tooLarge = false;
  bool outOfMemory = false;
  bool selfConnected = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return n;  // read to its end and dropped: only a 200 answer's body is used
  }
  if (n > kMaxBodyBytes - t->body.size()) {
    t->tooLarge = true;
    return 0;  // any count but n aborts the transfer
  }
  try {
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Runs once a connection is up (new or reused), before each request is sent on it.
int onConnected(void* user, char* primaryIp, char* localIp, int primaryPort,
                int localPort) noexcept {
  // libcurl writes both addresses in the same numeric form, so equal texts are equal addresses.
  if (primaryPort == localPort && std::strcmp(primaryIp, localIp) == 0) {
    static_cast<Transfer*>(user)->selfConnected = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::string failure(const Transfer& t, CURLcode code, const char* errorText) {
  if (t.selfConnected) {
    return std::string(kSelfConnected);
  }
  if (t.tooLarge) {
    return "answer body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
  }
  if (t.outOfMemory) {
    return "out of memory reading the answer body";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return "request cancelled";
  }
  return errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
}

}  // namespace

httprequester::httprequester(std::chrono::milliseconds timeout, int localPort)
    : timeout_(std::clamp(timeout, kMinRequestTimeout, kMaxRequestTimeout)), localPort_(localPort) {
  // libcurl's global set-up is not thread-safe; do it once before any transfer.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

lib::base::Result<std::string> httprequester::request(const std::string& url,
                                                      std::stop_token stop) {
  EasyHandle curl(curl_easy_init());
  if (!curl) {
    return lib::base::Error("Get \"" + url + "\": cannot create a transfer");
  }
  CURL* h = curl.get();
  Transfer transfer;
  transfer.handle = h;
  transfer.stop = std::move(stop);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Time-outs by signal are unusable from several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (localPort_ != 0) {
    curl_easy_setopt(h, CURLOPT_LOCALPORT, static_cast<long>(localPort_));
  }
  // No request goes out unchecked: a libcurl without the hook fails the exchange instead.
  if (curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onConnected) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer) != CURLE_OK) {
    return lib::base::Error("Get \"" + url + "\": cannot check the connection's addresses");
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return lib::base::Error("Get \"" + url + "\": " + failure(transfer, code, errorText));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return std::string();
  }
  return std::move(transfer.body);
}

}  // namespace lib::vornic
