#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kelvane::toolkit::test {

namespace {

std::string env_or_throw(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

void empty_directory(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

}  // namespace

std::string sandbox_root() { return env_or_throw("KELVANE_ROOT"); }
std::string stubs_dir() { return env_or_throw("KELVANE_TEST_STUBS"); }
std::string log_file() { return env_or_throw("KELVANE_LOG_FILE"); }
std::string in_root(const std::string& relative) { return sandbox_root() + "/" + relative; }

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_existing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_mode & 07777;
}

uid_t file_owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_uid;
}

void write_stub(const std::string& name, const std::string& body) {
  write_file(stubs_dir() + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

void SandboxTest::SetUp() {
  empty_directory(sandbox_root());
  empty_directory(stubs_dir());
}

void SandboxTest::TearDown() {
  empty_directory(sandbox_root());
  empty_directory(stubs_dir());
}

}  // namespace kelvane::toolkit::test
