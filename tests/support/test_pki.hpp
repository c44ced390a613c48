#pragma once

// A fresh certificate authority and a server certificate for an IP address,
// for tests of TLS servers and clients. Failures of OpenSSL fail the test.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qob::tests::support {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

struct TestPKI {
  KeyPtr ca_key;
  CertPtr ca;  // self-signed, CA:TRUE
  KeyPtr server_key;
  CertPtr server_cert;  // signed by ca, for the server's IP address, serverAuth
};

// Makes P-256 keys and the two certificates (valid from an hour ago for a
// day); ca_name is the authority's common name, server_ip the address the
// server certificate is for (its common name and only subject alternative
// name). All members are null when key generation fails.
TestPKI MakeTestPKI(const char* ca_name, const char* server_ip = "127.0.0.1");

// The PEM text of a certificate.
std::string ToPem(X509* cert);

}  // namespace qob::tests::support
