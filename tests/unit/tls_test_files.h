// A certificate and key for 127.0.0.1 in PEM files under the test's temporary directory, for
// TLS servers of the network tests; removed with the object. Test thread only.
#pragma once

#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_certificate_authority.h"

namespace wendlock::test {

// Gives a TLS server the two files it loads, a certificate and its private key. The constructor
// has its own authority issue a leaf certificate and passes each half to Write, which creates a
// uniquely named file and lets a callback fill it. The OpenSSL objects of the leaf are then
// released, so only the files remain until the destructor deletes them.
class TlsTestFiles final {
 public:
  TlsTestFiles() : FAuthority("Wendlock network test") {
    const IssuedCertificate issued = FAuthority.IssueForLoopback();
    FCertificateFile = Write(
        "crt", [&](FILE* file) { return PEM_write_X509(file, issued.certificate.get()) == 1; });
    // The null cipher leaves the key unencrypted, so a server can load it without a passphrase.
    FKeyFile = Write("key", [&](FILE* file) {
      return PEM_write_PrivateKey(file, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
             1;
    });
  }
  ~TlsTestFiles() {
    std::remove(FCertificateFile.c_str());
    std::remove(FKeyFile.c_str());
  }
  TlsTestFiles(const TlsTestFiles&) = delete;
  TlsTestFiles& operator=(const TlsTestFiles&) = delete;

  [[nodiscard]] const std::string& CertificateFile() const { return FCertificateFile; }
  [[nodiscard]] const std::string& KeyFile() const { return FKeyFile; }

 private:
  template <typename WritePem>
  static std::string Write(const char* suffix, WritePem write_pem) {
    // mkstemp replaces the six X characters and needs them at the very end, so the suffix goes in
    // front.
    std::string pattern = ::testing::TempDir() + "wendlock_net_" + suffix + "_XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    const int descriptor = ::mkstemp(path.data());
    if (descriptor == -1) {
      throw std::runtime_error("cannot create a PEM file");
    }
    FILE* file = ::fdopen(descriptor, "w");
    if (file == nullptr) {
      ::close(descriptor);
      throw std::runtime_error("cannot open a PEM file");
    }
    const bool written = write_pem(file);
    // fclose stands first so that it runs even when the write failed; it also closes the
    // descriptor.
    if (std::fclose(file) != 0 || !written) {
      throw std::runtime_error("cannot write a PEM file");
    }
    return path.data();
  }

  TestCertificateAuthority FAuthority;
  std::string FCertificateFile;
  std::string FKeyFile;
};

}  // namespace wendlock::test
