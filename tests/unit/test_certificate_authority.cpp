// The test certificate authority: key generation, certificate signing with the X.509 v3
// extensions a verifying client expects, and the authority's PEM file.
#include "test_certificate_authority.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace wendlock::test {

namespace {

// Builds a small chain of trust with OpenSSL. The constructor makes a key, signs a certificate for
// it with that same key and writes the certificate to a PEM file; IssueForLoopback then signs leaf
// certificates with the authority's key. Both follow one path: MakeCertificate fills in the
// fields, AddExtension adds the extensions, and X509_sign comes last because the signature covers
// everything set before it. OpenSSL failures go through Check and leave as exceptions.
constexpr long kOneHour = 60L * 60L;
constexpr long kOneDay = 24L * kOneHour;

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what + " failed");
  }
}

[[nodiscard]] PkeyPtr MakeKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "key generation");
  return PkeyPtr(key);
}

// The context tells OpenSSL where to look for derived values: "hash" is computed from the
// certificate's public key, and "keyid" is copied from the issuer's subject key identifier. Both
// must therefore be set before the extension that needs them.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed here, and before the Check, which would
  // otherwise leak it by throwing.
  X509_EXTENSION_free(extension);
  Check(added == 1, "adding an extension");
}

// Serial numbers differ within a run, so a client never confuses two certificates.
[[nodiscard]] long NextSerial() {
  static std::atomic<long> serial{1};
  return serial.fetch_add(1);
}

// A certificate for `key` named `common_name`; `issuer` null makes it self-signed.
[[nodiscard]] X509Ptr MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer) {
  X509Ptr certificate(X509_new());
  Check(certificate != nullptr, "certificate allocation");
  X509* raw = certificate.get();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  Check(X509_set_version(raw, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(raw), NextSerial()) == 1, "serial");
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  Check(X509_gmtime_adj(X509_getm_notBefore(raw), -kOneHour) != nullptr, "not-before");
  Check(X509_gmtime_adj(X509_getm_notAfter(raw), kOneDay) != nullptr, "not-after");
  Check(X509_set_pubkey(raw, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(raw);
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name);
  // The first -1 makes OpenSSL measure the text itself, so common_name must end in a null
  // character.
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1, "name");
  X509* signer = issuer != nullptr ? issuer : raw;
  // A self-signed certificate copies its own subject here, so the name must already have been
  // added.
  Check(X509_set_issuer_name(raw, X509_get_subject_name(signer)) == 1, "issuer name");
  return certificate;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::string_view common_name) : FKey(MakeKey()) {
  // A string_view need not end in a null character, which c_str() guarantees.
  const std::string name(common_name);
  FCertificate = MakeCertificate(FKey.get(), name.c_str(), nullptr);
  X509* raw = FCertificate.get();
  AddExtension(raw, raw, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(raw, raw, NID_subject_key_identifier, "hash");
  Check(X509_sign(raw, FKey.get(), EVP_sha256()) > 0, "signing the authority");

  std::string path_template = ::testing::TempDir() + "wendlock_test_ca_XXXXXX";
  std::vector<char> path(path_template.begin(), path_template.end());
  path.push_back('\0');
  const int fd = mkstemp(path.data());
  Check(fd != -1, "creating the PEM file");
  FCertificateFile = path.data();
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
  }
  Check(file != nullptr, "opening the PEM file");
  // The file is closed even when the write failed, and a failed close counts too, since buffered
  // data may reach the disk only then.
  const bool written = PEM_write_X509(file, raw) == 1;
  const bool closed = fclose(file) == 0;
  Check(written && closed, "writing the PEM file");
}

TestCertificateAuthority::~TestCertificateAuthority() {
  if (!FCertificateFile.empty()) {
    std::remove(FCertificateFile.c_str());
  }
}

IssuedCertificate TestCertificateAuthority::IssueForLoopback() const {
  IssuedCertificate issued;
  issued.key = MakeKey();
  issued.certificate = MakeCertificate(issued.key.get(), "127.0.0.1", FCertificate.get());
  X509* raw = issued.certificate.get();
  AddExtension(raw, FCertificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(raw, FCertificate.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(raw, FCertificate.get(), NID_ext_key_usage, "serverAuth");
  // Clients that connect by address compare it with the IP entries of this extension, not with the
  // common name.
  AddExtension(raw, FCertificate.get(), NID_subject_alt_name, "IP:127.0.0.1");
  AddExtension(raw, FCertificate.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the leaf's own, so that a client trusting the authority
  // accepts it.
  Check(X509_sign(raw, FKey.get(), EVP_sha256()) > 0, "signing the leaf");
  return issued;
}

}  // namespace wendlock::test
