#include "test_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kelvane::test_support {

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::string pattern =
      ((parent.empty() ? fs::temp_directory_path() : parent) / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary directory " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& content, std::optional<fs::perms> mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  if (mode) fs::permissions(path, *mode);
}

std::optional<std::string> read_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<std::vector<std::string>> recorded_argv(const fs::path& path) {
  const std::optional<std::string> raw = read_if_present(path);
  if (!raw) return std::nullopt;
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (auto end = raw->find('\0'); end != std::string::npos; end = raw->find('\0', start)) {
    fields.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace kelvane::test_support
