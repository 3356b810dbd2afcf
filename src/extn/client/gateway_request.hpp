// The JSON-RPC request that every gateway call sends (the sign-in, the sign-out and
// the host queries), written as one line of JSON text:
//
//   {"id": 1, "method": METHOD, "params": [CALL], "session": TOKEN}
//
// The text is the one common::dump_one_line gives for that object, written directly
// around the call, so that a host query sends a call object made once instead of
// building the whole request for every fact.
#pragma once

#include <kelvane/extn/client.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::extn {

/// The request for `call` (an object naming the gateway's "url" and what the call
/// asks for or hands over) without a "session" member, as the sign-in sends it;
/// nullopt when it cannot be written (text in the call that is not valid UTF-8),
/// which _execute_api_text reports as the failed call of an unwritable payload.
std::optional<std::string> gateway_request(std::string_view method, const Json& call);

/// The same request with "session": `session` (the token, of any JSON kind) at the
/// end; nullopt also for a token that cannot be written.
std::optional<std::string> gateway_request(std::string_view method, const Json& call, const Json& session);

}  // namespace kelvane::extn
