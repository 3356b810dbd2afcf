// The portal's answers, from a local cache file under the root:
//   {"metadata": {"uuid": "..."}, "account_id": 12345}
// A missing file or member means "unavailable"; a file of another shape is an error.
#include "toolkit_internal.hpp"

#include "common/file_read.hpp"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kelvane::toolkit {

namespace {

std::string cache_path() { return detail::root_path(detail::rel::kPortalCache); }

// The cache's member `name`, or null when the file or the member is absent.
nlohmann::json cached_member(const std::string& name) {
  const std::string path = cache_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  nlohmann::json cache;
  try {
    cache = nlohmann::json::parse(common::read_whole_file(path));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("portal cache " + path + " is not valid JSON: " + e.what());
  }
  if (!cache.is_object()) throw std::runtime_error("portal cache " + path + " is not a JSON object");
  const auto it = cache.find(name);
  return it == cache.end() ? nlohmann::json(nullptr) : *it;
}

std::string as_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

PortalClient::PortalClient(Logger logger) : logger_(logger ? std::move(logger) : detail::toolkit_logger()) {}

std::optional<Metadata> PortalClient::get_metadata(bool /*fetch_fresh*/) {
  // The cache is read on every call, so every answer is as fresh as it can be.
  const nlohmann::json metadata = cached_member("metadata");
  if (metadata.is_null()) {
    logger_->debug("portal: no instance metadata available");
    return std::nullopt;
  }
  if (!metadata.is_object())
    throw std::runtime_error("portal cache " + cache_path() + ": \"metadata\" is not an object");
  Metadata result;
  for (const auto& [key, value] : metadata.items())
    if (!value.is_null()) result.emplace(key, as_text(value));
  return result;
}

std::optional<std::string> PortalClient::get_account_id() {
  const nlohmann::json account = cached_member("account_id");
  if (account.is_null()) {
    logger_->debug("portal: no account id available");
    return std::nullopt;
  }
  if (!account.is_string() && !account.is_number())
    throw std::runtime_error("portal cache " + cache_path() + ": \"account_id\" is neither a number nor text");
  // The portal's value decides whether an account id is present: a number 0 is not
  // one, although its text "0" would look like one.
  if (account.is_number() && account.get<double>() == 0.0) {
    logger_->debug("portal: account id 0 means no account id");
    return std::nullopt;
  }
  return as_text(account);
}

}  // namespace kelvane::toolkit
