// Running a program of the build tree as another user (nobody, for the cases about a
// user who is not root). A clone in a private directory, such as root's home (mode
// 0700), puts the program and the libraries it loads out of that user's reach; they
// are then copied into a directory the user can reach, and run from there, with the
// modules that the program opens from its own run path ($ORIGIN/...) and their
// libraries.
#pragma once

#include "test_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::test_support {

/// The first of `path`'s directories that `user` cannot search, or `path` itself when
/// the user cannot read it (`need_exec`: execute it); empty when the user reaches it.
/// Asked as that user (setpriv), so it holds for groups and access lists as well.
std::string unreachable_for(const std::string& user, const std::filesystem::path& path, bool need_exec = false);

class ProgramAsUser {
 public:
  /// `program` run as `user`:`group`; `also` are further paths the user must reach
  /// (the test's directory, say). Copies the program when needed (see above).
  ProgramAsUser(const std::filesystem::path& program, std::string user, std::string group,
                const std::vector<std::filesystem::path>& also = {});

  /// Empty when the user can run the program; otherwise why not, naming the directory
  /// the user cannot reach. A test skips with it.
  const std::string& problem() const { return problem_; }
  /// Shell words that start the program as the user, ending with the program's quoted
  /// path and a space: "[LD_LIBRARY_PATH=<copy> ]setpriv ... '<program>' ".
  std::string command() const;

 private:
  std::string user_;
  std::string group_;
  std::filesystem::path program_;
  std::optional<TempDir> copy_;
  std::string problem_;
};

}  // namespace kelvane::test_support
