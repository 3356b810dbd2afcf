// The temporary files that a writer killed in the middle of an atomic replacement
// leaves beside the file it was replacing (".NAME.tmp" followed by the six letters
// and digits of mkostemp or the eight hex digits given to an unnamed file when it is
// linked in, as atomic_file.cpp names them), and their removal by a later run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::common {

/// True when `entry` (a name in a directory, no slash) is such a temporary file of the
/// file named `base`; any base when `base` is empty.
bool is_replacement_leftover(std::string_view entry, std::string_view base = {});

/// Removes the temporary files of the file at `path` (in the directory that a symbolic
/// link at `path` leads to); regular files only. Returns how many it removed. A missing
/// directory holds none. Throws std::system_error naming a file it cannot remove.
std::size_t remove_replacement_leftovers(const std::string& path);

/// Removes the output files of a `sed -i` (GNU sed writes "sed" and six letters or
/// digits beside the file it edits, then renames it over the file) that a killed edit
/// of `path` left in its directory; regular files only. Returns how many it removed.
std::size_t remove_sed_in_place_leftovers(const std::string& path);

/// Removes every such temporary file below the directory `dir`, of any file, without
/// following symbolic links. A missing directory holds none.
std::size_t remove_replacement_leftovers_below(const std::string& dir);

}  // namespace kelvane::common
