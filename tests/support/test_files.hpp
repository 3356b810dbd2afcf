// Files for tests: a private temporary directory, removed with everything in it
// afterwards, and whole-file reading and writing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::test_support {

/// A fresh private directory (mode 0700) named `prefix`-XXXXXX below `parent` (empty:
/// the system's temporary directory, $TMPDIR or /tmp), removed with everything in it
/// on destruction, even when a test took the owner's rights away from it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kelvane-test", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// `name` inside the directory, as a string.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Writes `content` as the whole file, creating missing parent directories; `mode`
/// when given.
void write_file(const std::filesystem::path& path, const std::string& content,
                std::optional<std::filesystem::perms> mode = std::nullopt);

/// The file's bytes, or nullopt when it cannot be opened.
std::optional<std::string> read_if_present(const std::filesystem::path& path);

/// The NUL-terminated fields that a recording stub wrote with printf '%s\0' "$@" (its
/// argument vector), or nullopt when the stub never ran.
std::optional<std::vector<std::string>> recorded_argv(const std::filesystem::path& path);

}  // namespace kelvane::test_support
