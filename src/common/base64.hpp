// Base64 with the standard alphabet ("+", "/") and "=" padding.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::common {

/// Encodes `bytes`, padded, without line breaks.
std::string base64_encode(std::string_view bytes);

/// Decodes `text`, skipping characters outside the alphabet (line breaks, blanks).
/// Throws std::invalid_argument on wrong padding (a final group of one character, or
/// padding where data must stand or data after padding).
std::string base64_decode(std::string_view text);

}  // namespace kelvane::common
