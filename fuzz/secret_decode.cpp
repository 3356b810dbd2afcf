// The secret decoder on any bytes: read_secret returns an object or null, never
// throws for any content of the file, never crashes.
//
// The extension layer reads DATA_FILE once, when it loads, so LLVMFuzzerInitialize
// makes a sandbox (settings file, secret file, probe stubs first on PATH) and runs
// the fuzzer again inside it; a client built there answers from its secret.
#include <kelvane/extn/client.hpp>
#include <kelvane/platform/extension.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr const char* kSandboxVariable = "KELVANE_FUZZ_SANDBOX";
// {"ip": "10.0.0.1"} as the record text inside a JSON string, in Base64.
constexpr const char* kValidSecret = "IntcImlwXCI6IFwiMTAuMC4wLjFcIn0i";

void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

void remove_sandbox() {
  if (const char* dir = std::getenv(kSandboxVariable)) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

kelvane::extn::GenericExtensionClient& client() {
  static kelvane::extn::GenericExtensionClient instance(
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  if (std::getenv(kSandboxVariable) == nullptr) {
    std::string pattern = "/tmp/kelvane-fuzz-secret-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "bin");
    write_file(dir / "extension.conf", "[extension]\ndata_file = " + (dir / "secret").string() + "\n");
    write_file(dir / "bin" / "ip", "#!/bin/sh\necho 'default via 169.254.255.112 dev eth0'\n", true);
    write_file(dir / "bin" / "systemctl", "#!/bin/sh\necho 'kvn-docker-config.service enabled'\n", true);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("KELVANE_EXTENSION_CONF", (dir / "extension.conf").c_str(), 1);
    ::setenv(kSandboxVariable, dir.c_str(), 1);
    ::execv("/proc/self/exe", *argv);
    std::perror("execv");
    std::abort();
  }
  std::atexit(remove_sandbox);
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
