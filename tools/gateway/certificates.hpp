// The gateway's certificates: a CA kept in two PEM files (made when absent) and a
// server certificate for given host names and addresses, signed by that CA at start.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvane::gateway {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct KeyPair {
  X509Ptr cert;
  PKeyPtr key;
};

/// Loads the CA from `cert_file` and `key_file`, or, when either is missing, makes a
/// new one and writes both (the key with mode 0600). Throws std::runtime_error naming
/// the file or the OpenSSL step that failed.
KeyPair load_or_create_ca(const std::string& cert_file, const std::string& key_file);

/// A server certificate for `names` (IP addresses become IP entries, anything else
/// DNS entries of the subject alternative name), valid for a day, signed by `ca`.
KeyPair make_server_certificate(const KeyPair& ca, const std::vector<std::string>& names);

}  // namespace kelvane::gateway
