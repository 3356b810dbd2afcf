#include "certificates.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace kelvane::gateway {
namespace {

[[noreturn]] void fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  std::string message = "gateway certificates: " + what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += ": ";
    message += buffer;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

PKeyPtr new_key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a P-256 key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("cannot make the extension ") + OBJ_nid2sn(nid));
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) fail(std::string("cannot add the extension ") + OBJ_nid2sn(nid));
}

X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long valid_seconds) {
  X509Ptr cert(X509_new());
  if (!cert) fail("cannot allocate a certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("cannot draw a serial number");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    fail("cannot set the serial number");
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelvane test gateway"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("cannot set the public key");
  return cert;
}

bool is_ip_address(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

KeyPair create_ca() {
  PKeyPtr key = new_key();
  X509Ptr cert = new_certificate(key.get(), "kelvane test gateway CA", 10L * 365 * 24 * 3600);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign the CA certificate");
  return {std::move(cert), std::move(key)};
}

void write_pem(const std::string& path, bool private_key, const KeyPair& pair) {
  const std::string temp = path + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "w");
  if (file == nullptr) fail("cannot create " + temp);
  if (private_key) ::chmod(temp.c_str(), 0600);
  const int written = private_key ? PEM_write_PrivateKey(file, pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                                  : PEM_write_X509(file, pair.cert.get());
  const bool closed = std::fclose(file) == 0;
  if (written != 1 || !closed) {
    std::remove(temp.c_str());
    fail("cannot write " + path);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    fail("cannot rename " + temp + " to " + path);
  }
}

}  // namespace

KeyPair load_or_create_ca(const std::string& cert_file, const std::string& key_file) {
  std::error_code ec;
  if (std::filesystem::exists(cert_file, ec) && std::filesystem::exists(key_file, ec)) {
    KeyPair pair;
    if (FILE* file = std::fopen(cert_file.c_str(), "r")) {
      pair.cert.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
      std::fclose(file);
    }
    if (!pair.cert) fail("cannot read the CA certificate " + cert_file);
    if (FILE* file = std::fopen(key_file.c_str(), "r")) {
      pair.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
      std::fclose(file);
    }
    if (!pair.key) fail("cannot read the CA key " + key_file);
    return pair;
  }
  KeyPair pair = create_ca();
  write_pem(key_file, true, pair);
  write_pem(cert_file, false, pair);
  return pair;
}

KeyPair make_server_certificate(const KeyPair& ca, const std::vector<std::string>& names) {
  if (names.empty()) fail("a server certificate needs at least one name");
  PKeyPtr key = new_key();
  X509Ptr cert = new_certificate(key.get(), names.front(), 24L * 3600);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.cert.get(), NID_subject_alt_name, alt_names.c_str());
  add_extension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), ca.key.get(), EVP_sha256()) == 0) {
    fail("cannot sign the server certificate");
  }
  return {std::move(cert), std::move(key)};
}

}  // namespace kelvane::gateway
