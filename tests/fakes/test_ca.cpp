/*
 * Builds a self-signed P-256 authority with OpenSSL and issues server certificates under it. The
 * constructor and issue() take the same path: new key, certificate body, issuer name, extensions,
 * signature, PEM files. The signature covers all the rest, so it comes last. The authority's key
 * stays in memory, while each server's key is written out beside its certificate.
 */
#include "fakes/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace vlm::testing {
namespace {

constexpr long kValiditySeconds = 24L * 3600L;

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test CA: key generation failed");
  return key;
}

// The context gives the extension parser both certificates; "hash" for the subject key identifier
// is worked out from the subject's public key, so new_cert must have set that key already.
// X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test CA: extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer, which the caller owns and completes.
X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// Writes the certificate if one is given, otherwise the private key; callers pass null for the
// other.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("test CA: cannot write " + path.string());
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("test CA: PEM write failed");
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa(std::filesystem::path folder) : impl_(new Impl), folder_(std::move(folder)) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key, "Velmora Test CA", 1);
  // Issuer and subject are the same name, which makes this a root.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  if (X509_sign(impl_->cert, impl_->key, EVP_sha256()) == 0) throw std::runtime_error("test CA: self-sign failed");
  bundle_ = folder_ / "ca.pem";
  write_pem(bundle_, impl_->cert, nullptr);
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

ServerCertificate TestCa::issue(const std::vector<std::string>& dns_names) {
  ++issued_;
  EVP_PKEY* key = new_key();
  // Serials start at 101 for the first certificate, apart from the authority's own 1.
  X509* cert = new_cert(key, dns_names.empty() ? "localhost" : dns_names.front().c_str(), 100 + issued_);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san = "IP:127.0.0.1,IP:::1";
  for (const auto& name : dns_names) san += ",DNS:" + name;
  add_ext(cert, impl_->cert, NID_subject_alt_name, san.c_str());
  add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  if (X509_sign(cert, impl_->key, EVP_sha256()) == 0) throw std::runtime_error("test CA: signing failed");
  ServerCertificate out{folder_ / ("server" + std::to_string(issued_) + ".pem"),
                        folder_ / ("server" + std::to_string(issued_) + ".key")};
  write_pem(out.cert_pem, cert, nullptr);
  write_pem(out.key_pem, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vlm::testing
