#include "common/file_paths.hpp"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::common {

std::string command_lock_file(const std::string& user_config_file) {
  return std::filesystem::path(user_config_file).parent_path().append(kCommandLockName).string();
}

}  // namespace kelvane::common

namespace kelvane::common::detail {

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolve_links(const std::string& path) {
  const auto fail = [&path](int error) {
    throw std::system_error(error, std::generic_category(), "cannot replace file " + path);
  };
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops >= 40) fail(ELOOP);
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) fail(errno);
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    if (target.empty()) fail(ENOENT);
    if (target.front() != '/') target = directory_of(current).append("/").append(target);
    current = std::move(target);
  }
}

}  // namespace kelvane::common::detail
