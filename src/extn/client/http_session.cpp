// libcurl behind the client's session. Every option is set and checked before each
// call, because one handle serves calls with different methods and time-outs.
#include "http_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace kelvane::extn {
namespace {

void global_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("cannot initialise libcurl: ") +
                             curl_easy_strerror(result));
  }
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A failed option is a failure of the call, reported like any transport failure.
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename Value>
void set_option(CURL* curl, CURLoption option, const char* name, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw OptionError(std::string("cannot set ") + name + ": " + curl_easy_strerror(code));
  }
}

#define KELVANE_SET(curl, option, value) set_option(curl, option, #option, value)

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const char* header) {
    curl_slist* grown = curl_slist_append(list, header);
    if (grown == nullptr) throw OptionError("cannot build the request headers: out of memory");
    list = grown;
  }
};

}  // namespace

struct HttpSession::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  explicit Handle(CURL* c) : curl(c) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { curl_easy_cleanup(curl); }
};

HttpSession::HttpSession() {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("cannot create an HTTPS session: curl_easy_init failed");
  handle_ = std::make_unique<Handle>(curl);
}

HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

HttpSession::Outcome HttpSession::perform(const Request& request) {
  Outcome outcome;
  if (!handle_) {
    outcome.error = "the HTTPS session was moved away";
    return outcome;
  }
  CURL* curl = handle_->curl;
  std::string body;
  HeaderList headers;
  handle_->error[0] = '\0';
  try {
    if (!(request.timeout > 0) || !std::isfinite(request.timeout)) {
      throw OptionError("the time-out must be a positive number of seconds");
    }
    // Signals are never used for time-outs: the library lives in multithreaded
    // processes of the platform.
    KELVANE_SET(curl, CURLOPT_NOSIGNAL, 1L);
    KELVANE_SET(curl, CURLOPT_ERRORBUFFER, handle_->error);
#if LIBCURL_VERSION_NUM >= 0x075500
    KELVANE_SET(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    KELVANE_SET(curl, CURLOPT_FOLLOWLOCATION, 0L);
    KELVANE_SET(curl, CURLOPT_URL, request.url.c_str());
    KELVANE_SET(curl, CURLOPT_POST, 1L);
    KELVANE_SET(curl, CURLOPT_CUSTOMREQUEST,
                request.method == "POST" ? static_cast<const char*>(nullptr)
                                         : request.method.c_str());
    KELVANE_SET(curl, CURLOPT_POSTFIELDS, request.body.data());
    KELVANE_SET(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // No declared content type: drop libcurl's form type, and its "Expect:" for
    // larger bodies, which would cost a round trip.
    headers.add("Content-Type:");
    headers.add("Expect:");
    KELVANE_SET(curl, CURLOPT_HTTPHEADER, headers.list);
    KELVANE_SET(curl, CURLOPT_WRITEFUNCTION, &append_body);
    KELVANE_SET(curl, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    KELVANE_SET(curl, CURLOPT_SSL_VERIFYPEER, request.verify ? 1L : 0L);
    KELVANE_SET(curl, CURLOPT_SSL_VERIFYHOST, request.verify ? 2L : 0L);
    KELVANE_SET(curl, CURLOPT_CAINFO,
                request.ca_file.empty() ? static_cast<const char*>(nullptr)
                                        : request.ca_file.c_str());
    // The time-out bounds the connection set-up and every silence of the gateway,
    // not the whole call: a slow but steady answer is not cut off.
    const double ms = std::ceil(request.timeout * 1000.0);
    KELVANE_SET(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(ms, 2.0e9)));
    KELVANE_SET(curl, CURLOPT_TIMEOUT_MS, 0L);
    KELVANE_SET(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    KELVANE_SET(curl, CURLOPT_LOW_SPEED_TIME,
                static_cast<long>(std::max(1.0, std::min(std::ceil(request.timeout), 2.0e9))));
  } catch (const OptionError& e) {
    outcome.error = e.what();
    return outcome;
  }

  // The handle keeps pointers to this call's body, headers and buffer after it
  // returns; every one of them is set afresh before the next perform.
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    outcome.error = handle_->error[0] != '\0' ? std::string(handle_->error)
                                              : std::string(curl_easy_strerror(code));
    return outcome;
  }
  long status = 0;
  const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (info != CURLE_OK) {
    outcome.error = std::string("cannot read the HTTP status: ") + curl_easy_strerror(info);
    return outcome;
  }
  outcome.reply = Reply{status, std::move(body)};
  return outcome;
}

}  // namespace kelvane::extn
