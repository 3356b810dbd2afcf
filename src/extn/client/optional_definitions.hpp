// Names of the extension stand-in beyond the definitions that every platform layer
// supplies (<kelvane/platform/extension_standin.hpp>). They are bound weakly, so that
// the client loads against a layer without them; an absent name means "not set".
// Include this header in the one file that reads them: a single strong reference
// elsewhere would make the binding strong again.
#pragma once

#include <kelvane/platform/extension.hpp>

#include <string>

namespace kelvane::extension {
extern const std::string GATEWAY_CA_FILE __attribute__((weak));
void check_settings() __attribute__((weak));
}  // namespace kelvane::extension

namespace kelvane::extn {

/// The CA file for the gateway's certificate; empty when the layer names none or
/// does not know the setting.
inline std::string gateway_ca_file() {
  const std::string* ca_file = &kelvane::extension::GATEWAY_CA_FILE;
  return ca_file != nullptr ? *ca_file : std::string();
}

/// Raises the layer's settings problem, if it has one; a layer without the check has
/// nothing to raise. Called before any definition is used.
inline void check_layer_settings() {
  if (&kelvane::extension::check_settings != nullptr) kelvane::extension::check_settings();
}

}  // namespace kelvane::extn
