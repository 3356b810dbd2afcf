// The client's transport: one libcurl easy handle (libcurl itself is loaded by
// curl_library.cpp). What is the same for every call (callbacks, headers, proxy and
// protocol rules, trust) is set once, when the session is made; what a call may
// change (URL, method, body, verification, time-out) is set before each call, and
// only when it differs from what the handle holds. Every option set is checked.
//
// The transfer runs on a multi handle that the session keeps (its connection cache
// keeps the connection between calls) with a poll loop of our own: the time-out
// bounds each silence of the gateway, and only our own loop can wake up exactly when
// a silence has lasted that long. libcurl's low-speed check averages over a window
// and its progress callback runs about once per second while idle, so both cut a
// stall off up to two seconds late.
//
// Older libcurl (down to 7.61.1, kMinimumCurlVersion) lacks three things the session
// prefers; each is found out at run time, with the same behaviour and messages either
// way: CURLOPT_PROTOCOLS_STR (CURLOPT_PROTOCOLS instead), CURLOPT_PREREQFUNCTION (the
// loop reads the transfer's pre-transfer time and request size instead) and
// curl_multi_poll (curl_multi_wait, with a sleep where it has nothing to wait on).
#include "http_session.hpp"

#include "curl_library.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kelvane::extn {
namespace {

using Clock = std::chrono::steady_clock;

// A whole call ends this many times its time-out after it began, however the gateway
// spaces its bytes: one header line or one interim "100 Continue" within each
// time-out would otherwise keep a call going for ever.
constexpr int kCallDeadlineTimeouts = 3;

// The options that differ between the oldest and the newest libcurl, by number: the
// newer ones are missing from the oldest headers, and CURLOPT_PROTOCOLS is deprecated
// in the newer ones (pointer options of every kind count from CURLOPTTYPE_OBJECTPOINT).
constexpr auto kOptProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
constexpr auto kOptPrereqFunction = static_cast<CURLoption>(CURLOPTTYPE_FUNCTIONPOINT + 312);
constexpr auto kOptPrereqData = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 313);
constexpr auto kOptProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 318);
constexpr int kPrereqOk = 0;
#if LIBCURL_VERSION_NUM >= 0x075500
static_assert(kOptPrereqFunction == CURLOPT_PREREQFUNCTION && kOptPrereqData == CURLOPT_PREREQDATA &&
              kOptProtocolsStr == CURLOPT_PROTOCOLS_STR && kPrereqOk == CURL_PREREQFUNC_OK);
#endif

// What the callbacks see of one transfer.
struct Transfer {
  std::string body;
  std::size_t body_limit = 0;
  bool body_over_limit = false;  // more than body_limit bytes came: reading stopped
  std::size_t header_bytes = 0;
  bool connected = false;         // the connection is set up (or reused)
  Clock::time_point last_data{};  // when bytes last went out or came in
  int block_status = 0;           // status of the header block being read
  bool headers_complete = false;  // the blank line ending the final header block came
  bool past_deadline = false;     // the call was ended at its deadline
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
int mark_connected(void* target, char* /*conn_primary_ip*/, char* /*conn_local_ip*/, int /*conn_primary_port*/,
                   int /*conn_local_port*/) {
  auto* transfer = static_cast<Transfer*>(target);
  transfer->connected = true;
  transfer->last_data = Clock::now();
  return kPrereqOk;
}

// Why a call failed before anything was sent: an option or the request's headers
// could not be set, or the request itself is unusable. Reported like any transport
// failure.
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why the transfer loop failed: the multi handle refused to start, drive or wait for
// the transfer, or it ended without a result.
struct TransferError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename Value>
void set_option(CURL* curl, CURLoption option, const char* name, Value value) {
  const CURLcode code = libcurl().easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw OptionError(std::string("cannot set ") + name + ": " + libcurl().easy_strerror(code));
  }
}

#define KELVANE_SET(curl, option, value) set_option(curl, option, #option, value)

// Sets an option that an older libcurl may not know: false when it does not.
template <typename Value>
bool set_newer_option(CURL* curl, CURLoption option, const char* name, Value value) {
  const CURLcode code = libcurl().easy_setopt(curl, option, value);
  if (code == CURLE_UNKNOWN_OPTION) return false;
  if (code != CURLE_OK) {
    throw OptionError(std::string("cannot set ") + name + ": " + libcurl().easy_strerror(code));
  }
  return true;
}

// Only HTTP and HTTPS, by name where libcurl knows CURLOPT_PROTOCOLS_STR.
void allow_http_only(CURL* curl) {
  if (set_newer_option(curl, kOptProtocolsStr, "CURLOPT_PROTOCOLS_STR", "http,https")) return;
  set_option(curl, kOptProtocols, "CURLOPT_PROTOCOLS", static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
}

// Without CURLOPT_PREREQFUNCTION: whether the transfer has got past its set-up, read
// from its counters after each step. The pre-transfer time is set where the callback
// would run; the request size covers a clock too coarse to show that time.
bool set_up_done(CURL* curl) {
  curl_off_t pretransfer_us = 0;
  if (libcurl().easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK && pretransfer_us > 0) {
    return true;
  }
  long request_bytes = 0;
  return libcurl().easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK && request_bytes > 0;
}

// Waits up to wait_ms for the transfer's sockets: curl_multi_poll where libcurl has it,
// else curl_multi_wait, which returns at once when libcurl has no socket to offer (a
// name lookup on a thread): the rest of the wait, bounded by libcurl's own timer, is
// then slept.
CURLMcode wait_for_transfer(CURLM* multi, int wait_ms) {
  const CurlFunctions& lib = libcurl();
  if (lib.multi_poll != nullptr) return lib.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  long timer_ms = -1;
  if (lib.multi_timeout(multi, &timer_ms) == CURLM_OK && timer_ms >= 0 && timer_ms < wait_ms) {
    wait_ms = static_cast<int>(timer_ms);
  }
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  int events = 0;
  const CURLMcode code = lib.multi_wait(multi, nullptr, 0, wait_ms, &events);
  if (code == CURLM_OK && events == 0) std::this_thread::sleep_until(until);
  return code;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { libcurl().slist_free_all(list); }
  void add(const char* header) {
    curl_slist* grown = libcurl().slist_append(list, header);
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
  // libcurl lacks CURLOPT_PREREQFUNCTION: the run's loop finds the end of the set-up.
  bool set_up_from_counters = false;
  Handle(CURL* c, CURLM* m) : curl(c), multi(m) {}

  // The three steps of a call.
  void set_up(const Request& request);
  std::optional<CURLcode> run(const Request& request);
  Outcome result(const Request& request, CURLcode code);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The easy handle is never attached here (perform detaches it); the multi handle
  // closes the cached connection.
  ~Handle() {
    libcurl().easy_cleanup(curl);
    libcurl().multi_cleanup(multi);
  }
};

namespace {

// Attaches the easy handle to the multi handle for one transfer. Detaching it ends a
// transfer that has not finished and closes its connection; a finished transfer's
// connection stays in the multi handle's cache for the next call.
class Attached {
 public:
  Attached(CURLM* multi, CURL* curl) : multi_(multi), curl_(curl) {
    const CURLMcode code = libcurl().multi_add_handle(multi, curl);
    if (code != CURLM_OK) {
      throw TransferError(std::string("cannot start the transfer: ") + libcurl().multi_strerror(code));
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { libcurl().multi_remove_handle(multi_, curl_); }

 private:
  CURLM* multi_;
  CURL* curl_;
};

}  // namespace

HttpSession::HttpSession(const std::string& ca_file) {
  const CurlFunctions& lib = libcurl();
  CURL* curl = lib.easy_init();
  if (curl == nullptr) throw std::runtime_error("cannot create an HTTPS session: curl_easy_init failed");
  CURLM* multi = lib.multi_init();
  if (multi == nullptr) {
    lib.easy_cleanup(curl);
    throw std::runtime_error("cannot create an HTTPS session: curl_multi_init failed");
  }
  handle_ = std::make_unique<Handle>(curl, multi);
  try {
    // Signals are never used for time-outs: the library lives in multithreaded
    // processes of the platform.
    KELVANE_SET(curl, CURLOPT_NOSIGNAL, 1L);
    KELVANE_SET(curl, CURLOPT_ERRORBUFFER, handle_->error);
    allow_http_only(curl);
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
    if (set_newer_option(curl, kOptPrereqFunction, "CURLOPT_PREREQFUNCTION", &mark_connected)) {
      set_option(curl, kOptPrereqData, "CURLOPT_PREREQDATA", static_cast<void*>(transfer));
    } else {
      handle_->set_up_from_counters = true;
    }
    // The gateway is a host of the appliance's own link: never through a proxy that
    // http_proxy, https_proxy or all_proxy name, which would see the sign-in.
    KELVANE_SET(curl, CURLOPT_PROXY, "");
    KELVANE_SET(curl, CURLOPT_NOPROXY, "*");
    // libcurl bounds the connection set-up (each call's time-out, below); the run's
    // loop bounds each silence after it, and the whole call by its deadline.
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

// Set-up: the options that a call may change, set only where they differ from what
// the handle holds. Throws OptionError.
void HttpSession::Handle::set_up(const Request& request) {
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
  // The body is this call's own: its place is set every time. The handle keeps a
  // pointer to it after the call returns; it is set afresh before the next one.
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
}

// Run: drives the transfer on the multi handle until it ends and gives libcurl's
// result of it, or nullopt when the gateway was silent for longer than the time-out
// (detaching the handle then ends the transfer and closes its connection). Throws
// TransferError.
std::optional<CURLcode> HttpSession::Handle::run(const Request& request) {
  const CurlFunctions& lib = libcurl();
  const Attached attached(multi, curl);
  const auto silence_limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request.timeout));
  // Held below what the clock can add (some 290 years).
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           std::min(kCallDeadlineTimeouts * request.timeout, 1.0e9)));
  curl_off_t uploaded = 0;
  for (;;) {
    int running = 0;
    const CURLMcode step = lib.multi_perform(multi, &running);
    if (step != CURLM_OK) throw TransferError(std::string("transfer failed: ") + lib.multi_strerror(step));
    if (set_up_from_counters && !transfer.connected && set_up_done(curl)) {
      transfer.connected = true;
      transfer.last_data = Clock::now();
    }
    // Request bytes going out count as data too (a large body on a slow link).
    curl_off_t now_uploaded = 0;
    if (lib.easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &now_uploaded) == CURLE_OK && now_uploaded != uploaded) {
      uploaded = now_uploaded;
      transfer.last_data = Clock::now();
    }
    if (running == 0) break;

    // The whole call ends by its deadline, however the gateway spaces its bytes.
    const auto until_deadline = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (until_deadline <= 0) {
      transfer.past_deadline = true;
      return std::nullopt;
    }

    int wait_ms = 1000;  // before the set-up ends, libcurl's own timer wakes us
    if (transfer.connected) {
      const auto left = transfer.last_data + silence_limit - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, 1000));
    }
    const CURLMcode waited =
        wait_for_transfer(multi, static_cast<int>(std::min<decltype(until_deadline)>(wait_ms, until_deadline)));
    if (waited != CURLM_OK) throw TransferError(std::string("transfer failed: ") + lib.multi_strerror(waited));
  }
  std::optional<CURLcode> code;
  int queued = 0;
  while (const CURLMsg* message = lib.multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
  }
  if (!code) throw TransferError("the transfer to " + request.url + " ended without a result");
  return code;
}

// Result: the reply, or why there is none, from libcurl's result of the transfer and
// what the callbacks saw of it.
HttpSession::Outcome HttpSession::Handle::result(const Request& request, CURLcode code) {
  const CurlFunctions& lib = libcurl();
  Outcome outcome;
  // Stopped on purpose past the body limit: the answer's status and first bytes are
  // what there is of it.
  const bool cut = code == CURLE_WRITE_ERROR && transfer.body_over_limit;
  if (code != CURLE_OK && !cut) {
    outcome.error = error[0] != '\0' ? std::string(error) : std::string(lib.easy_strerror(code));
    return outcome;
  }
  // libcurl reports success for an answer whose headers were cut off by a closed
  // connection (the status line may even have arrived): that is no answer.
  if (!transfer.headers_complete) {
    outcome.error = "the connection to " + request.url + " closed before the headers of the answer were complete";
    return outcome;
  }
  long status = 0;
  const CURLcode info = lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (info != CURLE_OK) {
    outcome.error = std::string("cannot read the HTTP status: ") + lib.easy_strerror(info);
    return outcome;
  }
  outcome.reply = Reply{status, std::move(transfer.body), cut};
  return outcome;
}

HttpSession::Outcome HttpSession::perform(const Request& request) {
  Outcome outcome;
  if (!handle_) {
    outcome.error = "the HTTPS session was moved away";
    return outcome;
  }
  handle_->transfer = Transfer{};
  handle_->transfer.body_limit = request.body_limit;
  handle_->error[0] = '\0';
  std::optional<CURLcode> code;
  try {
    handle_->set_up(request);
    code = handle_->run(request);
  } catch (const OptionError& e) {
    outcome.error = e.what();
    return outcome;
  } catch (const TransferError& e) {
    outcome.error = e.what();
    return outcome;
  }
  if (!code) {
    outcome.error = handle_->transfer.past_deadline
                        ? "the call to " + request.url + " did not end within " +
                              seconds_text(kCallDeadlineTimeouts * request.timeout) + " s (" +
                              std::to_string(kCallDeadlineTimeouts) + " times its time-out)"
                        : "no data from " + request.url + " for " + seconds_text(request.timeout) + " s";
    return outcome;
  }
  return handle_->result(request, *code);
}

}  // namespace kelvane::extn
