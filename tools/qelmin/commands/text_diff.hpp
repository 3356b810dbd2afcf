// A unified diff of two small texts, line by line, as `diff -u` writes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvane::qelmin {

/// How a line of either text is shown (e.g. with its secret masked); the comparison
/// itself is made on the texts as given.
using LineShown = std::function<std::string(std::string_view)>;

/// The unified diff from `before` to `after` with `context` lines around each change,
/// headed "--- before_label" and "+++ after_label"; "" when the texts are equal. A
/// last line without a line break is followed by "\ No newline at end of file".
std::string unified_diff(std::string_view before, std::string_view after, const std::string& before_label,
                         const std::string& after_label, const LineShown& shown = nullptr, std::size_t context = 3);

}  // namespace kelvane::qelmin
