// What the extension stand-in offers beyond <kelvane/platform/extension.hpp>; a
// platform layer need not supply any of it. The client library binds GATEWAY_CA_FILE
// and check_settings weakly: it loads against a layer without them and then behaves
// as with no CA file and no settings problem. The other names are for the tools built
// with the stand-in (qelmin, the local gateway); the client never binds them.
#pragma once

#include <kelvane/platform/extension_export.h>

#include <string>

namespace kelvane::extension {

/// Trust anchors (a PEM file) for the gateway's certificate; "" for the system's.
KELVANE_EXTENSION_EXPORT extern const std::string GATEWAY_CA_FILE;

// ---- Settings ----

/// The settings file the definitions were read from: KELVANE_EXTENSION_CONF, or
/// etc/kelvane/extension.conf under KELVANE_ROOT.
KELVANE_EXTENSION_EXPORT extern const std::string SETTINGS_FILE;

/// Empty when the settings were read, or when the default settings file is absent
/// (the built-in defaults hold). Otherwise why they cannot be used, naming the file
/// and, where there is one, the line: an explicitly named file that is missing, a
/// file that cannot be read, cannot be parsed, holds an unknown key or a bad port.
/// Loading never fails for it; the built-in defaults stand in for every value.
KELVANE_EXTENSION_EXPORT const std::string& settings_problem() noexcept;

/// Throws std::runtime_error with settings_problem() when it is not empty. The
/// client calls it before it uses any definition, so a settings problem fails the
/// first client instead of the process that loads the layer.
KELVANE_EXTENSION_EXPORT void check_settings();

}  // namespace kelvane::extension
