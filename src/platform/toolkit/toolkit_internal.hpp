// Internal helpers shared by the stand-in's sources.
#pragma once

#include <kelvane/platform/toolkit.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::toolkit::detail {

/// The root directory from KELVANE_ROOT, read once (default "/"), without a
/// trailing slash ("" stands for "/").
const std::string& root_dir();

/// Throws the reason why the root is refused, recorded when the layer loaded: a root
/// that is not absolute, or holds a blank or a character that a shell would not take
/// literally (the path constants enter command lines as they are). Every operation
/// that runs a command or uses a path under the root calls it first.
void require_usable_root();
bool root_is_usable();

/// `relative` (no leading slash) below the root directory.
std::string under_root(std::string_view relative);

/// under_root() for an operation at run time: require_usable_root() first.
std::string root_path(std::string_view relative);

/// The stand-in's own logger, for operations that are not handed one.
Logger toolkit_logger();

/// The program of a command line: its first word, skipping leading variable
/// assignments, or "(shell command)" when that word is quoted or absent. The only part
/// of a command line that is ever logged.
std::string program_of(std::string_view cmd);

/// Reads the INI files in order into one view (a later file overrides an earlier
/// one); a missing file counts as empty; throws naming the file and line.
ConfigView read_ini_files(const std::vector<std::string>& files);

/// The parsed INI text, each section through lookup. `source` names it in errors.
Sections parse_ini_text(std::string_view text, std::string_view source);

/// The agent configuration view for load time: null when the file does not exist;
/// an unusable view, whose lookups raise the reason, when the root is refused or the
/// file is not a regular file or cannot be parsed. A value that cannot be expanded is
/// kept as written. Never throws.
std::shared_ptr<ConfigView> load_config_view(const std::string& path) noexcept;

/// Creates the parent directories of `path` as needed.
void create_parent_dirs(const std::string& path);

/// common::replace_file_atomically, logging at debug when the file had to be
/// rewritten in place.
void replace_file(const std::string& path, std::string_view content);

}  // namespace kelvane::toolkit::detail
