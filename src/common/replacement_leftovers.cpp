#include "common/replacement_leftovers.hpp"

#include "common/file_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::common {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_sed_leftover(std::string_view entry) {
  if (entry.size() != 9 || entry.substr(0, 3) != "sed") return false;
  return std::all_of(entry.begin() + 3, entry.end(), is_alnum);
}

// Removes the regular files directly in `dir` that `matches`.
template <typename Matches>
std::size_t sweep_directory_if(const std::string& dir, Matches&& matches) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    throw std::system_error(errno, std::generic_category(), "cannot read the directory " + dir);
  }
  const int dir_fd = ::dirfd(stream);
  std::size_t removed = 0;
  int error = 0;
  std::string failed;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!matches(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && error == 0) {
      error = errno;
      failed = dir + "/" + std::string(name);
    }
  }
  ::closedir(stream);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot remove the leftover " + failed);
  return removed;
}

// The temporary files of replacements of `base` (of any file when empty) in `dir`.
std::size_t sweep_directory(const std::string& dir, std::string_view base) {
  return sweep_directory_if(dir, [base](std::string_view name) { return is_replacement_leftover(name, base); });
}

}  // namespace

bool is_replacement_leftover(std::string_view entry, std::string_view base) {
  constexpr std::string_view marker = ".tmp";
  if (entry.size() < 2 || entry.front() != '.') return false;
  for (const std::size_t suffix : {std::size_t{6}, std::size_t{8}}) {
    if (entry.size() < 1 + marker.size() + suffix + 1) continue;
    const std::string_view tail = entry.substr(entry.size() - suffix);
    const std::string_view name = entry.substr(1, entry.size() - 1 - marker.size() - suffix);
    if (entry.substr(1 + name.size(), marker.size()) != marker) continue;
    bool alnum = true;
    for (const char c : tail) alnum = alnum && is_alnum(c);
    if (!alnum || name.empty()) continue;
    if (base.empty() || name == base) return true;
  }
  return false;
}

std::size_t remove_replacement_leftovers(const std::string& path) {
  std::string target;
  try {
    target = detail::resolve_links(path);
  } catch (const std::system_error&) {
    target = path;  // a broken chain of links: sweep beside the name itself
  }
  return sweep_directory(detail::directory_of(target), detail::base_of(target));
}

std::size_t remove_sed_in_place_leftovers(const std::string& path) {
  std::string target;
  try {
    target = detail::resolve_links(path);
  } catch (const std::system_error&) {
    target = path;
  }
  return sweep_directory_if(detail::directory_of(target), is_sed_leftover);
}

std::size_t remove_replacement_leftovers_below(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  std::size_t removed = sweep_directory(dir, {});
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) removed += sweep_directory(it->path().string(), {});
  }
  return removed;
}

}  // namespace kelvane::common
