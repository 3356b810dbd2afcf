// The client's core: logging, the one transport operation through which every
// gateway call goes, the result check, the sign-in and the sign-out.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "common/json_text.hpp"
#include "http_session.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace kelvane::extn {

namespace ext = kelvane::extension;

namespace {

constexpr std::string_view kHidden = "<hidden>";

// A log line holds at most this much of a message: error bodies of tens of MB would
// make the log unusable.
constexpr std::size_t kLoggedBytes = 4096;

// Members that carry a secret in requests and answers: the sign-in password and the
// gateway's session token.
bool is_secret_member(const std::string& key) { return key == "session" || key == "passwd"; }

// Replaces the value of every secret member (at any depth); true when one was found.
bool hide_secret_members(Json& value) {
  bool hidden = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_member(it.key()) && !it.value().is_null()) {
        it.value() = kHidden;
        hidden = true;
      } else {
        hidden = hide_secret_members(it.value()) || hidden;
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) hidden = hide_secret_members(element) || hidden;
  }
  return hidden;
}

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
// written on one line with those members hidden.
std::string body_for_log(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !hide_secret_members(parsed)) return body;
  return one_line(parsed);
}

void mask(std::string& text, const Json& secret) {
  if (!secret.is_string()) return;
  const std::string& needle = secret.get_ref<const std::string&>();
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + kHidden.size())) {
    text.replace(at, needle.size(), kHidden);
  }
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
      throw std::invalid_argument("the gateway's result code " + one_line(code) +
                                  " cannot be converted to an integer");
    }
    return std::trunc(value) == 0.0;
  }
  if (code.is_string()) {
    const std::string& text = code.get_ref<const std::string&>();
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) ++begin;
    bool digits = begin < end;
    bool zero = true;
    for (std::size_t i = begin; i < end; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) digits = false;
      if (text[i] != '0') zero = false;
    }
    if (digits) return zero;
  }
  throw std::invalid_argument("the gateway's result code " + one_line(code) +
                              " cannot be converted to an integer");
}

std::string text_detail(const Json& value, const char* name) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("connection detail \"") + name +
                                "\" is missing or not text; cannot build the gateway URL");
  }
  return value.get<std::string>();
}

}  // namespace

std::string GenericExtensionClient::loggable(const Json& message) const {
  std::string text;
  if (message.is_string()) {
    text = message.get<std::string>();
  } else {
    Json shown = message;
    hide_secret_members(shown);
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

void GenericExtensionClient::_log(const Json& message,
                                  spdlog::level::level_enum log_level) const noexcept {
  try {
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
                                          const std::optional<std::string>& url,
                                          double timeout, bool verify) {
  std::string target;
  if (url) {
    target = *url;
  } else {
    std::string port;
    if (gateway_port.is_number_integer()) {
      port = gateway_port.dump();
    } else if (gateway_port.is_string()) {
      port = gateway_port.get<std::string>();
    } else {
      throw std::invalid_argument(
          "connection detail \"gateway_port\" is missing or neither an integer nor text; "
          "cannot build the gateway URL");
    }
    target = text_detail(gateway_protocol, "gateway_protocol") + "://" +
             text_detail(ip_address, "ip_address") + ":" + port + "/jsonrpc";
  }

  if (!session) {
    _log("no HTTPS session for [" + target +
             "]: this client answers from its extension data and cannot reach the gateway",
         spdlog::level::err);
    return nullptr;
  }
  HttpSession::Request request;
  try {
    request.body = common::dump_one_line(payload);
  } catch (const Json::exception&) {
    // nlohmann's own text would quote the offending byte, which may belong to the
    // password.
    _log("the request for [" + target + "] cannot be written as JSON: it holds text that is "
             "not valid UTF-8",
         spdlog::level::err);
    return nullptr;
  }
  request.method = method;
  request.url = target;
  request.timeout = timeout;
  request.verify = verify;
  request.ca_file = ext::GATEWAY_CA_FILE;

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

  Json parsed = Json::parse(reply.body);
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
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = "exec";
  request["params"] = Json::array({call});

  Json result = _execute_api("POST", request);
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
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = "exec";
  request["params"] = Json::array({call});
  request["session"] = token;
  _log("Closing extension session");
  _execute_api("POST", request);
}

}  // namespace kelvane::extn
