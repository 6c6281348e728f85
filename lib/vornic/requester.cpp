#include "lib/vornic/requester.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace lib::vornic {

namespace {

struct Transfer {
  std::string body;
  std::stop_token stop;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

httprequester::httprequester(std::chrono::milliseconds timeout) : timeout_(timeout) {
  // libcurl's global set-up is not thread-safe; do it once before any transfer.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

lib::base::Result<std::string> httprequester::request(const std::string& url,
                                                      std::stop_token stop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    return lib::base::Error("Get \"" + url + "\": cannot create a transfer");
  }
  Transfer transfer{{}, stop};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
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

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const std::string reason = code == CURLE_ABORTED_BY_CALLBACK ? "request cancelled"
                               : errorText[0] != '\0'            ? errorText
                                                                 : curl_easy_strerror(code);
    return lib::base::Error("Get \"" + url + "\": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return std::string();
  }
  return std::move(transfer.body);
}

}  // namespace lib::vornic
