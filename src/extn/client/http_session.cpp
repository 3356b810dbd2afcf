// libcurl behind the client's session. What is the same for every call (callbacks,
// headers, proxy and protocol rules, trust) is set once, when the session is made;
// what a call may change (URL, method, body, verification, time-out) is set before
// each call, and only when it differs from what the handle holds. Every option set is
// checked.
//
// The transfer runs on a multi handle that the session keeps (its connection cache
// keeps the connection between calls) with a poll loop of our own: the time-out
// bounds each silence of the gateway, and only our own loop can wake up exactly when
// a silence has lasted that long. libcurl's low-speed check averages over a window
// and its progress callback runs about once per second while idle, so both cut a
// stall off up to two seconds late.
#include "http_session.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kelvane::extn {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef KELVANE_CURL_SONAME
#define KELVANE_CURL_SONAME "libcurl.so.4"
#endif
constexpr const char* kCurlSoname = KELVANE_CURL_SONAME;

// libcurl is loaded when the first session is made, not when this library loads: a
// process whose clients answer from the extension secret file never pays for loading
// libcurl and its thirty-odd dependencies.
struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string error;  // why loading failed; empty when every name was found
};

template <typename Function>
bool bind(void* library, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  return function != nullptr;
}

CurlLibrary load_curl() {
  CurlLibrary lib;
  // Kept loaded for the life of the process, as a linked library would be.
  void* library = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    lib.error = std::string("cannot load ") + kCurlSoname + ": " + (why ? why : "unknown error");
    return lib;
  }
  bind(library, "curl_global_init", lib.global_init, lib.error);
  bind(library, "curl_easy_init", lib.easy_init, lib.error);
  bind(library, "curl_easy_cleanup", lib.easy_cleanup, lib.error);
  bind(library, "curl_easy_setopt", lib.easy_setopt, lib.error);
  bind(library, "curl_easy_getinfo", lib.easy_getinfo, lib.error);
  bind(library, "curl_easy_strerror", lib.easy_strerror, lib.error);
  bind(library, "curl_multi_init", lib.multi_init, lib.error);
  bind(library, "curl_multi_cleanup", lib.multi_cleanup, lib.error);
  bind(library, "curl_multi_add_handle", lib.multi_add_handle, lib.error);
  bind(library, "curl_multi_remove_handle", lib.multi_remove_handle, lib.error);
  bind(library, "curl_multi_perform", lib.multi_perform, lib.error);
  bind(library, "curl_multi_poll", lib.multi_poll, lib.error);
  bind(library, "curl_multi_info_read", lib.multi_info_read, lib.error);
  bind(library, "curl_multi_strerror", lib.multi_strerror, lib.error);
  bind(library, "curl_slist_append", lib.slist_append, lib.error);
  bind(library, "curl_slist_free_all", lib.slist_free_all, lib.error);
  return lib;
}

// The loaded library; only called once global_init_once() has succeeded.
const CurlLibrary& curl_lib() {
  static const CurlLibrary lib = load_curl();
  return lib;
}

void global_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  const CurlLibrary& lib = curl_lib();
  if (!lib.error.empty()) throw std::runtime_error("cannot create an HTTPS session: " + lib.error);
  std::call_once(once, [&lib] { result = lib.global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("cannot initialise libcurl: ") + lib.easy_strerror(result));
  }
}

// What the callbacks see of one transfer.
struct Transfer {
  std::string body;
  std::size_t body_limit = 0;
  bool body_over_limit = false;   // more than body_limit bytes came: reading stopped
  std::size_t header_bytes = 0;
  bool connected = false;         // the connection is set up (or reused)
  Clock::time_point last_data{};  // when bytes last went out or came in
  int block_status = 0;           // status of the header block being read
  bool headers_complete = false;  // the blank line ending the final header block came
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  transfer->last_data = Clock::now();
  if (bytes > transfer->body_limit - transfer->body.size()) {
    // Keep what fits and end the transfer: returning less than was handed over makes
    // libcurl stop with a write error and close the connection.
    transfer->body.append(data, transfer->body_limit - transfer->body.size());
    transfer->body_over_limit = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Each header line of each response, interim (1xx) ones included, ends with the
// blank line of its block. A connection that closes inside the headers leaves libcurl
// reporting success with whatever status line it saw; this tells the two apart.
size_t record_header(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  transfer->header_bytes += bytes;
  transfer->last_data = Clock::now();
  const std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    transfer->headers_complete = false;
    transfer->block_status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      int status = 0;
      for (const char c : line.substr(blank + 1, 3)) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
      transfer->block_status = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = transfer->block_status >= 100 && transfer->block_status < 200;
    if (!interim) transfer->headers_complete = true;
  }
  return bytes;
}

// Called once the connection is set up or reused, right before the request goes out:
// from here on the time-out bounds each silence, before it the connect time-out
// bounds the set-up.
int mark_connected(void* target, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                   int /*conn_primary_port*/, int /*conn_local_port*/) {
  auto* transfer = static_cast<Transfer*>(target);
  transfer->connected = true;
  transfer->last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A failed option is a failure of the call, reported like any transport failure.
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename Value>
void set_option(CURL* curl, CURLoption option, const char* name, Value value) {
  const CURLcode code = curl_lib().easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw OptionError(std::string("cannot set ") + name + ": " + curl_lib().easy_strerror(code));
  }
}

#define KELVANE_SET(curl, option, value) set_option(curl, option, #option, value)

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_lib().slist_free_all(list); }
  void add(const char* header) {
    curl_slist* grown = curl_lib().slist_append(list, header);
    if (grown == nullptr) throw OptionError("cannot build the request headers: out of memory");
    list = grown;
  }
};

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

}  // namespace

struct HttpSession::Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer;   // what the callbacks see, made afresh for each call
  HeaderList headers;  // the same for every call
  // What the handle was last set to, so that a call sets only what differs; cleared
  // when setting failed halfway, so that the next call sets everything again.
  struct Set {
    std::optional<std::string> url;
    std::optional<std::string> method;
    long connect_ms = -1;
    int verify = -1;
  } set;
  Handle(CURL* c, CURLM* m) : curl(c), multi(m) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The easy handle is never attached here (perform detaches it); the multi handle
  // closes the cached connection.
  ~Handle() {
    curl_lib().easy_cleanup(curl);
    curl_lib().multi_cleanup(multi);
  }
};

namespace {

// Attaches the easy handle to the multi handle for one transfer. Detaching it ends a
// transfer that has not finished and closes its connection; a finished transfer's
// connection stays in the multi handle's cache for the next call.
class Attached {
 public:
  Attached(CURLM* multi, CURL* curl) : multi_(multi), curl_(curl) {
    const CURLMcode code = curl_lib().multi_add_handle(multi, curl);
    if (code != CURLM_OK) {
      throw OptionError(std::string("cannot start the transfer: ") + curl_lib().multi_strerror(code));
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { curl_lib().multi_remove_handle(multi_, curl_); }

 private:
  CURLM* multi_;
  CURL* curl_;
};

}  // namespace

HttpSession::HttpSession(const std::string& ca_file) {
  global_init_once();
  CURL* curl = curl_lib().easy_init();
  if (curl == nullptr) throw std::runtime_error("cannot create an HTTPS session: curl_easy_init failed");
  CURLM* multi = curl_lib().multi_init();
  if (multi == nullptr) {
    curl_lib().easy_cleanup(curl);
    throw std::runtime_error("cannot create an HTTPS session: curl_multi_init failed");
  }
  handle_ = std::make_unique<Handle>(curl, multi);
  try {
    // Signals are never used for time-outs: the library lives in multithreaded
    // processes of the platform.
    KELVANE_SET(curl, CURLOPT_NOSIGNAL, 1L);
    KELVANE_SET(curl, CURLOPT_ERRORBUFFER, handle_->error);
#if LIBCURL_VERSION_NUM >= 0x075500
    KELVANE_SET(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    KELVANE_SET(curl, CURLOPT_FOLLOWLOCATION, 0L);
    KELVANE_SET(curl, CURLOPT_POST, 1L);
    // No declared content type: drop libcurl's form type, and its "Expect:" for
    // larger bodies, which would cost a round trip.
    handle_->headers.add("Content-Type:");
    handle_->headers.add("Expect:");
    KELVANE_SET(curl, CURLOPT_HTTPHEADER, handle_->headers.list);
    Transfer* transfer = &handle_->transfer;
    KELVANE_SET(curl, CURLOPT_WRITEFUNCTION, &append_body);
    KELVANE_SET(curl, CURLOPT_WRITEDATA, static_cast<void*>(transfer));
    KELVANE_SET(curl, CURLOPT_HEADERFUNCTION, &record_header);
    KELVANE_SET(curl, CURLOPT_HEADERDATA, static_cast<void*>(transfer));
    KELVANE_SET(curl, CURLOPT_PREREQFUNCTION, &mark_connected);
    KELVANE_SET(curl, CURLOPT_PREREQDATA, static_cast<void*>(transfer));
    // The gateway is a host of the appliance's own link: never through a proxy that
    // http_proxy, https_proxy or all_proxy name, which would see the sign-in.
    KELVANE_SET(curl, CURLOPT_PROXY, "");
    KELVANE_SET(curl, CURLOPT_NOPROXY, "*");
    // libcurl bounds the connection set-up (each call's time-out, below); perform's
    // loop bounds each silence after it. Nothing bounds the whole call: a slow but
    // steady answer is not cut off.
    KELVANE_SET(curl, CURLOPT_TIMEOUT_MS, 0L);
    KELVANE_SET(curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
    KELVANE_SET(curl, CURLOPT_LOW_SPEED_TIME, 0L);
    // Without a CA file of its own the handle keeps libcurl's built-in trust (setting
    // CURLOPT_CAINFO to null would drop its bundle file and leave only its directory,
    // which some hosts do not have).
    if (!ca_file.empty()) KELVANE_SET(curl, CURLOPT_CAINFO, ca_file.c_str());
  } catch (const OptionError& e) {
    throw std::runtime_error(std::string("cannot create an HTTPS session: ") + e.what());
  }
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
  Handle::Set& set = handle_->set;
  handle_->transfer = Transfer{};
  Transfer& transfer = handle_->transfer;
  transfer.body_limit = request.body_limit;
  handle_->error[0] = '\0';
  try {
    if (!(request.timeout > 0) || !std::isfinite(request.timeout)) {
      throw OptionError("the time-out must be a positive number of seconds");
    }
    if (request.url != set.url) {
      set.url.reset();
      KELVANE_SET(curl, CURLOPT_URL, request.url.c_str());
      set.url = request.url;
    }
    if (request.method != set.method) {
      set.method.reset();
      KELVANE_SET(curl, CURLOPT_CUSTOMREQUEST,
                  request.method == "POST" ? static_cast<const char*>(nullptr) : request.method.c_str());
      set.method = request.method;
    }
    // The body is this call's own: its place is set every time.
    KELVANE_SET(curl, CURLOPT_POSTFIELDS, request.body.data());
    KELVANE_SET(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    const int verify = request.verify ? 1 : 0;
    if (verify != set.verify) {
      set.verify = -1;
      KELVANE_SET(curl, CURLOPT_SSL_VERIFYPEER, request.verify ? 1L : 0L);
      KELVANE_SET(curl, CURLOPT_SSL_VERIFYHOST, request.verify ? 2L : 0L);
      set.verify = verify;
    }
    const long connect_ms = static_cast<long>(std::min(std::ceil(request.timeout * 1000.0), 2.0e9));
    if (connect_ms != set.connect_ms) {
      set.connect_ms = -1;
      KELVANE_SET(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
      set.connect_ms = connect_ms;
    }
  } catch (const OptionError& e) {
    outcome.error = e.what();
    return outcome;
  }

  // The handle keeps a pointer to this call's body after it returns; it is set afresh
  // before the next perform.
  CURLcode code = CURLE_OK;
  try {
    const Attached attached(handle_->multi, curl);
    const auto silence_limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(request.timeout));
    curl_off_t uploaded = 0;
    for (;;) {
      int running = 0;
      const CURLMcode step = curl_lib().multi_perform(handle_->multi, &running);
      if (step != CURLM_OK) throw OptionError(std::string("transfer failed: ") + curl_lib().multi_strerror(step));
      // Request bytes going out count as data too (a large body on a slow link).
      curl_off_t now_uploaded = 0;
      if (curl_lib().easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &now_uploaded) == CURLE_OK &&
          now_uploaded != uploaded) {
        uploaded = now_uploaded;
        transfer.last_data = Clock::now();
      }
      if (running == 0) break;

      int wait_ms = 1000;  // before the set-up ends, libcurl's own timer wakes us
      if (transfer.connected) {
        const auto left = transfer.last_data + silence_limit - Clock::now();
        if (left <= Clock::duration::zero()) {
          outcome.error = "no data from " + request.url + " for " +
                          seconds_text(request.timeout) + " s";
          return outcome;  // detaching ends the transfer and closes its connection
        }
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, 1000));
      }
      const CURLMcode waited = curl_lib().multi_poll(handle_->multi, nullptr, 0, wait_ms, nullptr);
      if (waited != CURLM_OK) throw OptionError(std::string("transfer failed: ") + curl_lib().multi_strerror(waited));
    }
    bool done = false;
    int queued = 0;
    while (const CURLMsg* message = curl_lib().multi_info_read(handle_->multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        code = message->data.result;
        done = true;
      }
    }
    if (!done) throw OptionError("the transfer to " + request.url + " ended without a result");
  } catch (const OptionError& e) {
    outcome.error = e.what();
    return outcome;
  }
  // Stopped on purpose past the body limit: the answer's status and first bytes are
  // what there is of it.
  const bool cut = code == CURLE_WRITE_ERROR && transfer.body_over_limit;
  if (code != CURLE_OK && !cut) {
    outcome.error = handle_->error[0] != '\0' ? std::string(handle_->error)
                                              : std::string(curl_lib().easy_strerror(code));
    return outcome;
  }
  // libcurl reports success for an answer whose headers were cut off by a closed
  // connection (the status line may even have arrived): that is no answer.
  if (!transfer.headers_complete) {
    outcome.error = "the connection to " + request.url +
                    " closed before the headers of the answer were complete";
    return outcome;
  }
  long status = 0;
  const CURLcode info = curl_lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (info != CURLE_OK) {
    outcome.error = std::string("cannot read the HTTP status: ") + curl_lib().easy_strerror(info);
    return outcome;
  }
  outcome.reply = Reply{status, std::move(transfer.body), cut};
  return outcome;
}

}  // namespace kelvane::extn
