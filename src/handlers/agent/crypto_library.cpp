#include "crypto_library.hpp"

#include "common/lazy_library.hpp"

namespace kelvane::agent {

namespace {

#ifndef KELVANE_CRYPTO_SONAME
#define KELVANE_CRYPTO_SONAME "libcrypto.so.3"
#endif

CryptoFunctions bind_functions() {
  static common::LazyLibrary lib(KELVANE_CRYPTO_SONAME);
  CryptoFunctions f;
  lib.bind(f.md_ctx_new, "EVP_MD_CTX_new");
  lib.bind(f.md_ctx_free, "EVP_MD_CTX_free");
  lib.bind(f.sha256, "EVP_sha256");
  lib.bind(f.digest_init_ex, "EVP_DigestInit_ex");
  lib.bind(f.digest_update, "EVP_DigestUpdate");
  lib.bind(f.digest_final_ex, "EVP_DigestFinal_ex");
  return f;
}

}  // namespace

const CryptoFunctions& libcrypto() {
  static const CryptoFunctions functions = bind_functions();  // a throw leaves it unset
  return functions;
}

}  // namespace kelvane::agent
