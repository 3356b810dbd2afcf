// libcrypto, loaded when the installer's checksum is first computed rather than when
// the agent library loads: every other command would pay for loading it and never
// use it.
#pragma once

#include <openssl/evp.h>

namespace kelvane::agent {

/// The functions of libcrypto that the checksum calls, bound from the loaded library.
struct CryptoFunctions {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init_ex = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final_ex = nullptr;
};

/// libcrypto's functions. The first call loads libcrypto under the soname of the
/// OpenSSL built against (kept loaded for the life of the process) and binds the
/// functions. Throws std::runtime_error naming the soname when the library cannot be
/// loaded (so for the process) or lacks a function (reported again by the next call).
const CryptoFunctions& libcrypto();

}  // namespace kelvane::agent
