#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace kelvane::common {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kReverse = make_reverse_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Lenient decoding: characters outside the alphabet are skipped. An '=' counts as
// padding only once a quad holds at least two data characters; a quad completed by
// padding ends the data and whatever follows is ignored.
std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int quad_pos = 0;  // data characters in the current quad
  int pads = 0;      // padding characters seen for the current quad
  for (char c : text) {
    if (c == '=') {
      if (quad_pos >= 2) {
        ++pads;
        if (quad_pos + pads >= 4) {
          // Quad complete with padding: emit what it holds and stop.
          if (quad_pos == 2) {
            out += static_cast<char>((acc >> 4) & 0xFF);
          } else {
            out += static_cast<char>((acc >> 10) & 0xFF);
            out += static_cast<char>((acc >> 2) & 0xFF);
          }
          return out;
        }
      }
      continue;
    }
    const std::int8_t v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    // A data character cancels the padding counted so far: a stray '=' inside a
    // quad is dropped.
    pads = 0;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++quad_pos == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      quad_pos = 0;
    }
  }
  if (quad_pos == 1) {
    throw std::invalid_argument(
        "invalid base64 input: the number of data characters cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw std::invalid_argument("invalid base64 input: Incorrect padding");
  return out;
}

}  // namespace kelvane::common
