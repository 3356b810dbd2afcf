// The host that the suites running qelmin as a process give it: a private directory
// with the root that qelmin takes as KELVANE_ROOT, a directory of stub programs first
// on PATH and the extension settings file, and the toolkit's constants as qelmin
// shows them. A suite's fixture derives from it and makes its own command lines.
#pragma once

#include "test_files.hpp"

#include "common/process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::test_support {

/// The manifest template that the end-to-end suites lay out as TESSIVAR_TEMPLATE_FILE:
/// the keys that the clean-up blanks and the placeholders that the population fills.
extern const std::string kManifestTemplate;

class QelminHost {
 protected:
  /// Makes `prefix`-XXXXXX with an empty root/; stubs go to bin/.
  explicit QelminHost(std::string_view prefix);

  /// The shell words "KELVANE_ROOT=<root> KELVANE_EXTENSION_CONF=<dir>/extension.conf
  /// PATH=<bin>:$PATH " (quoted, with a space after each).
  std::string sandbox_env(const std::filesystem::path& root) const;
  /// The shell words "KELVANE_ROOT=<root> PATH=<bin>:$PATH ".
  std::string root_and_path_env(const std::filesystem::path& root) const;

  /// Writes the executable stub bin/`name`.
  void write_stub(const std::string& name, const std::string& body) const;

  /// Takes the toolkit's constants from the output of `qelmin platform show`; throws
  /// with its error output when it failed.
  void take_constants(const common::ProcessResult& shown);
  /// One of them, e.g. "TESSIVAR_CONFIG_FILE".
  std::string constant(const char* name) const;

  TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  const std::filesystem::path root_ = dir_ / "root";
  const std::filesystem::path bin_ = dir_ / "bin";
  nlohmann::json constants_;
};

}  // namespace kelvane::test_support
