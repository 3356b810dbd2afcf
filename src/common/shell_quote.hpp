// Quoting of outside values for POSIX shell command lines.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::common {

/// `text` as one literal argument of a POSIX shell: wrapped in single quotes, every
/// single quote written as '"'"'. Whatever blanks or metacharacters it holds, the
/// shell hands it on unchanged as exactly one argument.
std::string shell_quote(std::string_view text);

}  // namespace kelvane::common
