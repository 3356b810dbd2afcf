// libcrypto, loaded when the installer's checksum is first computed rather than when
// the agent library loads: every other command would pay for loading it and never
// use it.
//
// Each function below has the name and signature of libcrypto's own and forwards to it
// once the library is loaded; a macro of the same name sends the calls of the file
// that includes this header to it (a function of the same name in our namespace would
// be ambiguous with the global one, found through the arguments' types). The library
// is not linked, so a call of a function missing here fails the link.
#pragma once

#include "common/lazy_library.hpp"

#include <openssl/evp.h>

#ifndef KELVANE_CRYPTO_SONAME
#define KELVANE_CRYPTO_SONAME "libcrypto.so.3"
#endif

namespace kelvane::agent::lazy_crypto {

inline common::LazyLibrary& crypto_library() {
  static common::LazyLibrary library(KELVANE_CRYPTO_SONAME);
  return library;
}

inline EVP_MD_CTX* EVP_MD_CTX_new() {
  KELVANE_LAZY_FUNCTION(crypto_library(), EVP_MD_CTX_new);
  return function();
}
inline void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  KELVANE_LAZY_FUNCTION(crypto_library(), EVP_MD_CTX_free);
  function(ctx);
}
inline const EVP_MD* EVP_sha256() {
  KELVANE_LAZY_FUNCTION(crypto_library(), EVP_sha256);
  return function();
}
inline int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* engine) {
  KELVANE_LAZY_FUNCTION(crypto_library(), EVP_DigestInit_ex);
  return function(ctx, type, engine);
}
inline int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  KELVANE_LAZY_FUNCTION(crypto_library(), EVP_DigestUpdate);
  return function(ctx, data, count);
}
inline int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* digest, unsigned int* size) {
  KELVANE_LAZY_FUNCTION(crypto_library(), EVP_DigestFinal_ex);
  return function(ctx, digest, size);
}

}  // namespace kelvane::agent::lazy_crypto

// The calls of the code that includes this header go to the forwarders.
#define EVP_MD_CTX_new ::kelvane::agent::lazy_crypto::EVP_MD_CTX_new
#define EVP_MD_CTX_free ::kelvane::agent::lazy_crypto::EVP_MD_CTX_free
#define EVP_sha256 ::kelvane::agent::lazy_crypto::EVP_sha256
#define EVP_DigestInit_ex ::kelvane::agent::lazy_crypto::EVP_DigestInit_ex
#define EVP_DigestUpdate ::kelvane::agent::lazy_crypto::EVP_DigestUpdate
#define EVP_DigestFinal_ex ::kelvane::agent::lazy_crypto::EVP_DigestFinal_ex
