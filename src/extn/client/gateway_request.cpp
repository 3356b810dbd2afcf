#include "gateway_request.hpp"

#include "common/json_text.hpp"

namespace kelvane::extn {

namespace {

// The request, its "session" member left out when `session` is null.
std::optional<std::string> write_request(std::string_view method, const Json& call, const Json* session) {
  std::string text;
  text.reserve(128);
  try {
    text += R"({"id": 1, "method": )";
    common::append_json_string(method, text);
    text += R"(, "params": [)";
    common::append_one_line(call, text);
    text += ']';
    if (session != nullptr) {
      text += R"(, "session": )";
      common::append_one_line(*session, text);
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  text += '}';
  return text;
}

}  // namespace

std::optional<std::string> gateway_request(std::string_view method, const Json& call) {
  return write_request(method, call, nullptr);
}

std::optional<std::string> gateway_request(std::string_view method, const Json& call, const Json& session) {
  return write_request(method, call, &session);
}

}  // namespace kelvane::extn
