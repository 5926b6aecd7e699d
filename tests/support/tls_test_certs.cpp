/*
 * Builds a short certificate chain in memory with OpenSSL: a self-signed P-256 root, then a server
 * certificate signed with the root's key. Both begin in the same helper, then get their issuer and
 * extensions, and are signed last because the signature covers everything set before it. A step
 * that fails its check throws, so the caller gets three PEM texts or an exception.
 */
#include "support/tls_test_certs.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace skiff::test {

namespace {

// One deleter serves all four OpenSSL types: the pointer type selects the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// The context supplies values computed from certificates: "hash" digests the subject's public key,
// and "keyid:always" takes the issuer's key identifier. So the subject's key must be set first,
// and the root needs its identifier before the server certificate refers to it.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert new_cert(EVP_PKEY* subject_key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Starting one hour in the past tolerates clocks that differ slightly.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  // This points into the certificate, so the new entry changes it directly and the name must not
  // be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "common name");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TlsTestCertificates make_tls_test_certificates(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses) {
  static long serial = 1;
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Skiffdrop Test Root", serial++);
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "root issuer");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign root");

  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), dns_names.empty() ? "test server" : dns_names.front(), serial++);
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "server issuer");
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!alt_names.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  return TlsTestCertificates{to_pem(ca.get()), to_pem(server.get()), to_pem(server_key.get())};
}

}  // namespace skiff::test
