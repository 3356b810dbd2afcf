// INI round trip: whatever the reader accepts, the writer writes (in pieces, as
// update_config does) so that reading it back gives the same sections, keys and values,
// and writing that again gives the same text.
#include "common/ini/ini.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "round trip changed %s\n--- written ---\n%s\n--- rewritten ---\n%s\n", what, first.c_str(),
               second.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvane::ini::Document;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Document doc;
  try {
    doc = Document::parse(text, "fuzz.ini");
  } catch (const kelvane::ini::Error&) {
    return 0;
  }
  // Written as update_config writes it, through a sink in pieces: a size from the
  // input (1 to 64 bytes, so that every boundary of the writer's buffer is crossed)
  // and the default must both give what write() gives in one string.
  std::string written;
  doc.write([&written](std::string_view piece) { written += piece; }, 1 + size % 64);
  std::string by_default;
  doc.write([&by_default](std::string_view piece) { by_default += piece; });
  if (written != doc.write()) mismatch("in pieces", written, doc.write());
  if (by_default != written) mismatch("in pieces of the default size", by_default, written);
  Document again;
  try {
    again = Document::parse(written, "written.ini");
  } catch (const kelvane::ini::Error& e) {
    std::fprintf(stderr, "the writer's output is refused by the reader: %s\n", e.what());
    mismatch("into unreadable text", written, "");
  }
  if (again.sections() != doc.sections()) mismatch("the sections", written, again.write());
  if (*again.section(kelvane::ini::kDefaultSection) != *doc.section(kelvane::ini::kDefaultSection)) {
    mismatch("the DEFAULT keys", written, again.write());
  }
  for (const std::string& name : doc.sections()) {
    if (*again.section(name) != *doc.section(name)) mismatch("the keys of a section", written, again.write());
  }
  if (again.write() != written) mismatch("the text", written, again.write());
  return 0;
}
