/*
 * Builds a two-level certificate chain in memory with OpenSSL: a self-signed authority and a
 * server certificate signed with its key. MakeTestPKI makes both through MakeCert, the authority
 * first, because the server certificate takes its issuer name and authority key identifier from
 * it.
 */
#include "tests/support/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace qob::tests::support {
namespace {

// The context gives OpenSSL both certificates: "hash" is computed from the key of cert, "keyid" is
// taken from the issuer's subject key identifier. X509_add_ext stores a copy, so ext is freed
// here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) {
    ADD_FAILURE() << "test certificate: extension " << nid << " refused";
    return;
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  // Serial numbers must differ among the certificates of one issuer, and the authority issues both
  // its own and the server's.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate stands in for it; its subject must already be set, since it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, (std::string("IP:") + cn).c_str());
  }
  // Signing comes last because the signature covers every field and extension set above.
  EXPECT_GT(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

}  // namespace

TestPKI MakeTestPKI(const char* ca_name, const char* server_ip) {
  TestPKI pki;
  KeyPtr ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  KeyPtr server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ca_key || !server_key) {
    ADD_FAILURE() << "test certificate: key generation failed";
    return pki;
  }
  pki.ca = MakeCert(ca_key.get(), ca_name, nullptr, nullptr, true);
  pki.server_cert = MakeCert(server_key.get(), server_ip, pki.ca.get(), ca_key.get(), false);
  pki.ca_key = std::move(ca_key);
  pki.server_key = std::move(server_key);
  return pki;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer and is not null-terminated, so it is copied by length
  // before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace qob::tests::support
