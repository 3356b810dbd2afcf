// The secret decoder on any bytes: read_secret returns an object or null, never
// throws for any content of the file, never crashes.
//
// The fuzzer runs in a sandbox (fuzz_sandbox.hpp: settings file, secret file,
// probe stubs first on PATH); a client built there answers from its secret.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include "fuzz_sandbox.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// {"ip": "10.0.0.1"} as the record text inside a JSON string, in Base64.
constexpr const char* kValidSecret = "IntcImlwXCI6IFwiMTAuMC4wLjFcIn0i";

void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

kelvane::extn::GenericExtensionClient& client() {
  static kelvane::extn::GenericExtensionClient instance(
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  if (!kelvane::fuzz::in_sandbox()) {
    const std::filesystem::path dir = kelvane::fuzz::make_sandbox("secret");
    std::filesystem::create_directories(dir / "bin");
    write_file(dir / "bin" / "ip", "#!/bin/sh\necho 'default via 169.254.255.112 dev eth0'\n", true);
    write_file(dir / "bin" / "systemctl", "#!/bin/sh\necho 'kvn-docker-config.service enabled'\n", true);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    kelvane::fuzz::rerun_in_sandbox(dir, "[extension]\ndata_file = " + (dir / "secret").string() + "\n", *argv);
  }
  std::atexit(kelvane::fuzz::remove_sandbox);
  write_file(kelvane::extension::DATA_FILE, kValidSecret);
  if (!client().data.is_object()) {
    std::fprintf(stderr, "the sandbox client did not answer from its secret\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(kelvane::extension::DATA_FILE, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const kelvane::extn::Json decoded = client().read_secret();
  if (!decoded.is_null() && !decoded.is_object()) __builtin_trap();
  return 0;
}
