// The sandbox of the hardening suites (hardening_main.cpp): a directory with the
// toolkit's root and an extension settings file, which each binary runs itself again
// in, because the platform layers read their settings once, when they load. A test's
// own directory lies below it: TempDir dir{"test", sandbox_dir()}.
//
// Test secrets carry the marker "S3CRET-", so that scripts/scan-secrets finds any of
// them in the suite's output.
#pragma once

#include "sandbox.hpp"
#include "test_files.hpp"

namespace kelvane::hardening {

using test_support::sandbox_dir;
using test_support::TempDir;

/// The gateway password written into the extension settings.
inline constexpr const char* kGatewayPassword = "S3CRET-gateway-password-7f3a";

}  // namespace kelvane::hardening
