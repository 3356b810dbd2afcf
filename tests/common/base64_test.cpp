#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvane::common::base64_decode;
using kelvane::common::base64_encode;

TEST(Base64, EncodesStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xfb\xff", "+/8="}};
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(base64_encode(bytes), text) << text;
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << length;
  }
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

struct DecodeCase {
  std::string text;
  std::string bytes;
};

// Lenient decoding: what the dialect's reference decoder gives for each input.
TEST(Base64, DecodesLeniently) {
  const DecodeCase cases[] = {
      {"Zm9v\n", "foo"},              // trailing line break
      {"Zm 9v\tYmFy\r\n", "foobar"},  // blanks inside
      {"Zm9vYmFy!!", "foobar"},       // other characters outside the alphabet
      {"Zg==Zm9v", "f"},              // data after complete padding is ignored
      {"Zm8==", "fo"},                // extra padding after a complete quad
      {"=Zg==", "f"},                 // '=' at quad position 0 is skipped
      {"Z=g==", "f"},                 // ... and at position 1
      {"Zm=9v", "foo"},               // a lone '=' that does not complete a quad is dropped
      {"Zm9=v", "fo"},                // three data characters and one '=' complete the quad
      {"Zg=x=", std::string("f\x0c")},
      {"==", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RejectsWrongPadding) {
  for (const char* text : {"Z", "Zm9vY", "Z===", "Zg", "Zg=", "Zm8", "Zm9vYg="}) {
    EXPECT_THROW(base64_decode(text), std::invalid_argument) << text;
  }
  try {
    base64_decode("Zg=");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Incorrect padding"), std::string::npos) << e.what();
  }
}

}  // namespace
