// A certificate authority made in memory for one test, with leaf certificates for 127.0.0.1,
// so TLS tests can trust exactly what they made. Test thread only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace wendlock::test {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct IssuedCertificate {
  X509Ptr certificate;
  PkeyPtr key;
};

class TestCertificateAuthority final {
 public:
  // Makes a P-256 key and a self-signed CA certificate valid from an hour ago for a day, and
  // writes the certificate as PEM into a new file under the test's temporary directory.
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestCertificateAuthority(std::string_view common_name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The PEM file of the authority's certificate; removed with this object.
  [[nodiscard]] const std::string& CertificateFile() const { return FCertificateFile; }

  // A server certificate for the IP address 127.0.0.1 signed by this authority.
  [[nodiscard]] IssuedCertificate IssueForLoopback() const;

 private:
  PkeyPtr FKey;
  X509Ptr FCertificate;
  std::string FCertificateFile;
};

}  // namespace wendlock::test
