// Files for tests: a private temporary directory per test, removed with everything in
// it afterwards, and whole-file reading and writing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kelvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // A test may have taken the owner's rights away; give them back to remove it all.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Writes `content` as the whole file, creating missing parent directories; `mode`
/// when given.
inline void write_file(const std::filesystem::path& path, const std::string& content,
                       std::optional<std::filesystem::perms> mode = std::nullopt) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  if (mode) std::filesystem::permissions(path, *mode);
}

/// The file's bytes, or nullopt when it cannot be opened.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

/// The NUL-terminated fields that a recording stub wrote with printf '%s\0' "$@" (its
/// argument vector), or nullopt when the stub never ran.
inline std::optional<std::vector<std::string>> recorded_argv(const std::filesystem::path& path) {
  const std::optional<std::string> raw = read_file(path);
  if (!raw) return std::nullopt;
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (auto end = raw->find('\0'); end != std::string::npos; end = raw->find('\0', start)) {
    fields.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace kelvane::testing
