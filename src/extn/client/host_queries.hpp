// The five host facts as the queries and the refresh of the secret file ask them: the
// request of each and how its value is picked out of a successful answer.
#pragma once

#include <kelvane/extn/client.hpp>

#include <array>
#include <optional>
#include <string>

namespace kelvane::extn {

enum class HostFact { ip, hostname, full_platform_name, timezone, https_port };

/// The facts in the order in which the extension data hold them.
inline constexpr std::array<HostFact, 5> kHostFacts = {HostFact::ip, HostFact::hostname, HostFact::full_platform_name,
                                                       HostFact::timezone, HostFact::https_port};

/// The fact's key in the extension data (a KEY_SD_ name).
const std::string& fact_key(HostFact fact);

/// The "get" request that asks the gateway for the fact, as one-line JSON text;
/// nullopt when it cannot be written (text that is not valid UTF-8 in the token or in
/// a name from the extension definitions).
std::optional<std::string> fact_request(HostFact fact, const Json& token);

/// What the query gives for `answer`, the result of _execute_api: the fact picked out
/// of it, or, for a failed call (null), null (443 for the port). Throws for an answer
/// of an unexpected shape.
Json fact_from_answer(HostFact fact, const Json& answer);

}  // namespace kelvane::extn
