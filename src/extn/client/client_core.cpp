// The client's core: logging, the one transport operation through which every
// gateway call goes, the result check, the sign-in and the sign-out.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "answer_limits.hpp"
#include "common/integer_text.hpp"
#include "common/json_text.hpp"
#include "common/secret_masking.hpp"
#include "common/unicode.hpp"
#include "gateway_request.hpp"
#include "http_session.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kelvane::extn {

namespace ext = kelvane::extension;

namespace {

// A log line holds at most this much of a message: error bodies of megabytes would
// make the log unusable.
constexpr std::size_t kLoggedBytes = 4096;

std::string one_line(const Json& value) {
  try {
    return common::dump_one_line(value);
  } catch (const Json::exception&) {
    // Text that is not valid UTF-8 is still shown, with replacement characters.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// A raw answer body for the debug log: unchanged, unless it is JSON that carries a
// secret member (a failed sign-in may still hand out a session token), which is then
// written on one line with those members hidden. A body nested too deep is not
// parsed; the members in its text are hidden when it is logged.
std::string body_for_log(const std::string& body) {
  if (nested_too_deep(body)) return body;
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !common::hide_secret_members(parsed)) return body;
  return one_line(parsed);
}

void mask(std::string& text, const Json& secret) {
  if (secret.is_string()) common::mask_secret(text, secret.get_ref<const std::string&>());
}

// Whether a result code equals 0 after conversion to an integer: integers as they
// are, decimal text as its value, truth values as 1 and 0, floating-point numbers
// truncated toward zero. Anything else cannot be converted.
bool code_is_zero(const Json& code) {
  if (code.is_boolean()) return !code.get<bool>();
  if (code.is_number_unsigned()) return code.get<std::uint64_t>() == 0;
  if (code.is_number_integer()) return code.get<std::int64_t>() == 0;
  if (code.is_number_float()) {
    const double value = code.get<double>();
    if (!std::isfinite(value)) {
      throw std::invalid_argument("the gateway's result code of type " + std::string(code.type_name()) +
                                  " cannot be converted to an integer");
    }
    return std::trunc(value) == 0.0;
  }
  if (code.is_string()) {
    // Read as the reference reads text: Unicode white space and digits, underscores.
    if (const auto integer = common::canonical_integer(code.get_ref<const std::string&>())) return *integer == "0";
  }
  throw std::invalid_argument("the gateway's result code of type " + std::string(code.type_name()) +
                              " cannot be converted to an integer");
}

const std::string& text_detail(const Json& value, const char* name) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("connection detail \"") + name +
                                "\" is missing or not text; cannot build the gateway URL");
  }
  return value.get_ref<const std::string&>();
}

// The address as the host part of a URL: an IPv6 literal in brackets, as URLs need it
// (its colons would otherwise be read as the port's), with a zone after "%25"
// ("fe80::1%eth0" gives "[fe80::1%25eth0]"); IPv4 addresses, names and an address
// already in brackets unchanged.
std::string url_host(const std::string& address) {
  const std::size_t percent = address.find('%');
  const std::string literal = address.substr(0, percent);
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1) return address;
  std::string host = "[" + literal;
  if (percent != std::string::npos) host += "%25" + address.substr(percent + 1);
  return host + "]";
}

// protocol "://" address ":" port "/jsonrpc", from the client's connection details.
std::string gateway_url(const GenericExtensionClient& client) {
  char digits[24];
  std::string_view port;
  if (client.gateway_port.is_number_unsigned()) {
    port = {digits, std::to_chars(digits, digits + sizeof digits, client.gateway_port.get<std::uint64_t>()).ptr};
  } else if (client.gateway_port.is_number_integer()) {
    port = {digits, std::to_chars(digits, digits + sizeof digits, client.gateway_port.get<std::int64_t>()).ptr};
  } else if (client.gateway_port.is_string()) {
    port = client.gateway_port.get_ref<const std::string&>();
  } else {
    throw std::invalid_argument(
        "connection detail \"gateway_port\" is missing or neither an integer nor text; "
        "cannot build the gateway URL");
  }
  const std::string& protocol = text_detail(client.gateway_protocol, "gateway_protocol");
  const std::string address = url_host(text_detail(client.ip_address, "ip_address"));
  constexpr std::string_view kPath = "/jsonrpc";
  std::string url;
  url.reserve(protocol.size() + 3 + address.size() + 1 + port.size() + kPath.size());
  url.append(protocol).append("://").append(address).append(":").append(port).append(kPath);
  return url;
}

// Whether `url` starts with the scheme https (schemes are case-insensitive).
bool is_https(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (unicode::ascii_lower(url[i]) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string GenericExtensionClient::loggable(const Json& message) const {
  std::string text;
  if (message.is_string()) {
    text = message.get<std::string>();
    common::hide_secret_members_in_text(text);
  } else {
    Json shown = message;
    common::hide_secret_members(shown);
    text = one_line(shown);
  }
  mask(text, password);
  mask(text, token);
  // Cut only after masking, so that no part of a secret survives at the cut.
  if (text.size() > kLoggedBytes) {
    const std::size_t whole = text.size();
    text.resize(kLoggedBytes);
    text += " ... (" + std::to_string(whole) + " bytes)";
  }
  return text;
}

void GenericExtensionClient::_log(const Json& message, spdlog::level::level_enum log_level) const noexcept {
  try {
    // A line the logger drops is not rendered: masking a body of megabytes costs.
    if (logger && !logger->should_log(log_level)) return;
    const std::string text = loggable(message);
    if (logger) {
      logger->log(log_level, text);
    } else {
      std::cout << text << '\n' << std::flush;
    }
  } catch (...) {
    // Logging never fails an operation.
  }
}

bool GenericExtensionClient::has_session() const noexcept { return session != nullptr; }

bool GenericExtensionClient::_is_api_succeed(const Json& api_response) {
  if (api_response.is_null()) return true;
  if (!api_response.is_object()) return false;
  const auto results = api_response.find(ext::KEY_EXTN_RESPONSE_RESULT);
  if (results == api_response.end()) return false;
  if (!results->is_array() || results->empty()) {
    throw std::invalid_argument("the gateway's answer has no first element in its member \"" +
                                ext::KEY_EXTN_RESPONSE_RESULT + "\"");
  }
  const Json& first = (*results)[0];
  if (!first.is_object()) return false;
  const auto status = first.find(ext::KEY_EXTN_RESPONSE_RESULT_STATUS);
  if (status == first.end() || !status->is_object()) return false;
  const auto code = status->find(ext::KEY_EXTN_RESPONSE_RESULT_STATUS_CODE);
  if (code == status->end()) return false;
  return code_is_zero(*code);
}

Json GenericExtensionClient::_execute_api(const std::string& method, const Json& payload,
                                          const std::optional<std::string>& url, double timeout, bool verify) {
  std::optional<std::string> body;
  try {
    body = common::dump_one_line(payload);
  } catch (const Json::exception&) {
    // Reported by the call below, after the checks that come first.
  }
  return _execute_api_text(method, std::move(body), url, timeout, verify);
}

Json GenericExtensionClient::_execute_api_text(const std::string& method, std::optional<std::string> body,
                                               const std::optional<std::string>& url, double timeout, bool verify) {
  const std::string target = url ? *url : gateway_url(*this);

  if (!session) {
    _log("no HTTPS session for [" + target +
             "]: this client answers from its extension data and cannot reach the gateway",
         spdlog::level::err);
    return nullptr;
  }
  if (!body) {
    // nlohmann's own text would quote the offending byte, which may belong to the
    // password.
    _log("the request for [" + target +
             "] cannot be written as JSON: it holds text that is "
             "not valid UTF-8",
         spdlog::level::err);
    return nullptr;
  }
  HttpSession::Request request;
  request.body = std::move(*body);
  request.method = method;
  request.url = target;
  request.timeout = timeout;
  request.verify = verify;
  request.body_limit = kMaxAnswerBytes;

  HttpSession::Outcome outcome = session->perform(request);
  if (!outcome.reply) {
    _log(outcome.error, spdlog::level::err);
    return nullptr;
  }
  const HttpSession::Reply& reply = *outcome.reply;
  if (reply.status != 200) {
    _log("Failed to execute API [" + target + "]", spdlog::level::err);
    _log(reply.status);
    _log(body_for_log(reply.body));
    return nullptr;
  }

  // Refused answers are failed calls: nothing of them is parsed or walked.
  if (reply.body_over_limit) {
    _log("Refused the answer of [" + target + "]: it is longer than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB",
         spdlog::level::err);
    return nullptr;
  }
  // An answer of the usual plain shape is read quickly; that reading keeps to the
  // depth limit itself (it refuses deeper text), so the nesting is examined apart only
  // for text handed on to the full parser.
  Json parsed;
  if (auto plain = common::parse_plain_json(reply.body, kMaxAnswerDepth)) {
    parsed = std::move(*plain);
  } else {
    if (nested_too_deep(reply.body)) {
      _log("Refused the answer of [" + target + "]: its JSON is nested deeper than " + std::to_string(kMaxAnswerDepth) +
               " levels",
           spdlog::level::err);
      return nullptr;
    }
    parsed = parse_without_excerpt(reply.body, "the answer of [" + target + "]");
  }
  if (_is_api_succeed(parsed)) return parsed;
  _log("API success check failed for [" + target + "]", spdlog::level::err);
  _log(parsed);
  return nullptr;
}

Json GenericExtensionClient::get_token() {
  Json credentials = Json::object();
  credentials["user"] = user_name;
  credentials["passwd"] = password;
  Json call = Json::object();
  call["url"] = ext::URL_EXTN_GET_TOKEN;
  call["data"] = Json::array({credentials});

  // The password goes over TLS only: a sign-in to a plain-HTTP URL is refused before
  // anything is sent, and counts as a failed sign-in call.
  const std::string target = gateway_url(*this);
  Json result = nullptr;
  if (is_https(target)) {
    result = _execute_api_text("POST", gateway_request("exec", call));
  } else {
    _log("Refused to send the sign-in to [" + target + "]: the password is sent over https only", spdlog::level::err);
  }
  if (result.is_null()) {
    _log(ext::EXTN_KVN_CLIENT_EXCEPTN_001);
    throw std::runtime_error(ext::EXTN_KVN_CLIENT_EXCEPTN_001);
  }
  _log("Extension token created successfully");
  const auto found = result.find("session");
  return found == result.end() ? Json(nullptr) : *found;
}

void GenericExtensionClient::logout() {
  if (!session) return;
  Json call = Json::object();
  call["url"] = ext::URL_EXTN_LOGOUT;
  _log("Closing extension session");
  _execute_api_text("POST", gateway_request("exec", call, token));
}

}  // namespace kelvane::extn
