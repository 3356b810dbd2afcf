// Runs the suite in its sandbox (hardening_sandbox.hpp).
#include "hardening_sandbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

kelvane::test_support::Environment prepare(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "root");
  kelvane::test_support::write_file(dir / "extension.conf",
                                    "[extension]\n"
                                    "kvn_container_gateway_ip = 127.0.0.1\n"
                                    "kvn_container_user_password = " +
                                        std::string(kelvane::hardening::kGatewayPassword) +
                                        "\n"
                                        "ca_file = " +
                                        (dir / "ca.pem").string() +
                                        "\n"
                                        "data_file = " +
                                        (dir / "secret").string() +
                                        "\n"
                                        "file_kvn_running_in_zep = " +
                                        (dir / "running-in-zep").string() +
                                        "\n"
                                        "file_kvn_running_in_kor = " +
                                        (dir / "running-in-kor").string() + "\n");
  return {{"KELVANE_ROOT", (dir / "root").string()}, {"KELVANE_EXTENSION_CONF", (dir / "extension.conf").string()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = kelvane::test_support::run_in_sandbox(argv, "kelvane-hardening", prepare); status >= 0) {
    return status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
