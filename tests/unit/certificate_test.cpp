// MakeCert: generation when no usable certificate exists, reuse of a valid one, the refusals,
// and the properties of the generated pair.
#include "core/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/globals.h"
#include "core/maker.h"
#include "platform/errors.h"
#include "platform/openssl_ptr.h"
#include "temp_directory.h"

namespace {

using wendlock::core::Core;
using wendlock::core::MakeCert;

using PKeyPtr = wendlock::platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = wendlock::platform::OpenSslPtr<X509, X509_free>;
using BioPtr = wendlock::platform::OpenSslPtr<BIO, BIO_free_all>;

// A file that cannot be opened reads as an empty string, so callers that need the file to exist
// check that separately.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteAll(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The result is null when the file cannot be opened or holds no PEM certificate, so callers assert
// on it before use.
X509Ptr ReadCertificate(const std::filesystem::path& path) {
  const BioPtr file(BIO_new_file(path.c_str(), "rb"));
  return X509Ptr(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// With no callback OpenSSL would ask for a pass phrase at the terminal. Returning -1 makes an
// encrypted key fail to load instead of blocking the test.
int RefusePassphrase(char*, int, int, void*) { return -1; }

PKeyPtr ReadKey(const std::filesystem::path& path) {
  const BioPtr file(BIO_new_file(path.c_str(), "rb"));
  return PKeyPtr(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, RefusePassphrase, nullptr)
                      : nullptr);
}

// The lookup returns -1 for an absent entry, which becomes an empty string here. The buffer
// includes the terminator, so at most 255 characters are returned.
std::string NameEntry(const X509_NAME* name, int nid) {
  char text[256] = {};
  const int length = X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
  return length < 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

// A self-signed certificate whose validity runs from now + start_days to now + end_days,
// written as PEM; its key goes to key_path. The subject is not ours, on purpose.
void WriteTestCertificate(const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path, long start_days, long end_days) {
  // The function is variadic and reads the RSA key length as a size_t, so the cast is needed: a
  // plain int would be passed with the wrong type.
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  // A failed ASSERT returns from this helper only; the calling test records the failure but
  // carries on.
  ASSERT_TRUE(key);
  X509Ptr certificate(X509_new());
  ASSERT_TRUE(certificate);
  // Both ends of the validity are computed from this one reading, so they lie a whole number of
  // days apart.
  std::time_t now = std::time(nullptr);
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_time_adj_ex(X509_getm_notBefore(certificate.get()), start_days, 0, &now);
  X509_time_adj_ex(X509_getm_notAfter(certificate.get()), end_days, 0, &now);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("someone else"), -1, -1, 0);
  // Using the subject as issuer, and below the certificate's own key for signing, makes it
  // self-signed. Signing comes last because the signature covers the fields set before it.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);

  // The two file BIOs are closed when the helper returns, which flushes the PEM text before the
  // caller reads the files.
  const BioPtr cert_file(BIO_new_file(cert_path.c_str(), "wb"));
  ASSERT_EQ(PEM_write_bio_X509(cert_file.get(), certificate.get()), 1);
  const BioPtr key_file(BIO_new_file(key_path.c_str(), "wb"));
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
      1);
}

// Runs MakeCert in a fresh temporary application directory and captures what it logs.
class MakeCertTest : public ::testing::Test {
 protected:
  // The application path is shared by the whole process, so the previous value is kept for
  // TearDown to restore.
  void SetUp() override {
    FSavedAppPath = Core().FAppPath;
    Core().FAppPath = FDir.string() + "/";
  }
  // Runs even when an ASSERT has ended the test body early, so a failed test does not leave its
  // directory as the application path.
  void TearDown() override { Core().FAppPath = FSavedAppPath; }

  [[nodiscard]] std::filesystem::path CertPath() const { return FDir / "WendlockTarn.crt"; }
  [[nodiscard]] std::filesystem::path KeyPath() const { return FDir / "WendlockTarn.key"; }

  // MakeCert's result, with its standard output in `log`.
  bool MakeCertLogging(std::string& log) {
    ::testing::internal::CaptureStdout();
    bool result = false;
    try {
      result = MakeCert();
    } catch (...) {
      // GoogleTest allows one capture of standard output at a time, so it has to be ended on this
      // path too. Otherwise the next capture would abort, and the caller would lose the log.
      log = ::testing::internal::GetCapturedStdout();
      throw;
    }
    log = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // The message of the ECertError that MakeCert raises; a failure when it raises none.
  std::string CertErrorMessage(std::string& log) {
    // Only ECertError is turned into a message. Another exception type passes through and fails
    // the test.
    try {
      static_cast<void>(MakeCertLogging(log));
    } catch (const wendlock::platform::ECertError& error) {
      return error.what();
    }
    ADD_FAILURE() << "no error raised";
    return "";
  }

  wendlock::test::TempDirectory FTemp{"cert"};
  const std::filesystem::path& FDir = FTemp.Path();
  std::string FSavedAppPath;
};

constexpr const char* kGeneratingLine = "[Main] Generating new certificate";

TEST_F(MakeCertTest, GeneratesOnceWhenNoFilesExist) {
  std::string log;
  EXPECT_TRUE(MakeCertLogging(log));
  EXPECT_NE(log.find(kGeneratingLine), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_regular_file(CertPath()));
  EXPECT_TRUE(std::filesystem::is_regular_file(KeyPath()));
  // Kept to compare with the files after the second call. A regenerated pair would have a new key,
  // so equal bytes show that nothing was rewritten.
  const std::string cert = ReadAll(CertPath());
  const std::string key = ReadAll(KeyPath());

  EXPECT_TRUE(MakeCertLogging(log));
  EXPECT_EQ(log, "") << "a valid pair is reused without a word";
  EXPECT_EQ(ReadAll(CertPath()), cert);
  EXPECT_EQ(ReadAll(KeyPath()), key);
  // The atomic writes leave no temporary files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(MakeCertTest, GeneratedPairHasTheFixedProperties) {
  std::string log;
  ASSERT_TRUE(MakeCertLogging(log));
  const X509Ptr certificate = ReadCertificate(CertPath());
  ASSERT_TRUE(certificate);
  const PKeyPtr key = ReadKey(KeyPath());
  ASSERT_TRUE(key) << "the key is PEM and needs no pass phrase";

  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  int days = 0;
  int seconds = 0;
  // The difference runs from the start to the end of the validity. The expected 1825 days are 5
  // times 365, with no leap day added.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(seconds, 0);
  // The comparison gives a positive result when the time lies in the future, so this requires a
  // certificate that is already valid when written.
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);

  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  EXPECT_EQ(NameEntry(subject, NID_commonName), "WendlockTarn");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Trevlo");
  EXPECT_EQ(NameEntry(subject, NID_pkcs9_emailAddress), wendlock::core::kContactEmail);
  // Together with the three entries read above, the count rules out any further one.
  EXPECT_EQ(X509_NAME_entry_count(subject), 3) << "no C, ST, L or OU";
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(certificate.get())), 0);

  // Starting at -1 searches from the first extension. A negative result means it is absent, and
  // the index is used below, hence the ASSERT.
  const int constraints = X509_get_ext_by_NID(certificate.get(), NID_basic_constraints, -1);
  ASSERT_GE(constraints, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(certificate.get(), constraints)), 1);
  EXPECT_EQ(X509_check_ca(certificate.get()), 0);

  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
  // This checks the signature alone, not the dates or a chain. The next check compares the
  // certificate's public key with the key file.
  EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1) << "self-signed with the key on disk";
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  // With a null second argument the call allocates the number, which the test must free. The
  // checks up to BN_free are EXPECTs, so none of them returns early and leaks it.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  // At most 63 bits, so the serial fits a positive signed 64-bit integer.
  EXPECT_LE(BN_num_bits(serial), 63);
  BN_free(serial);

  for (const auto& path : {KeyPath(), CertPath()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(MakeCertTest, ReplacesACertificateOutsideItsValidity) {
  struct Case {
    const char* label;
    long start_days;
    long end_days;
  };
  // Both windows miss the present: -30 to -1 ended a day ago, and 1 to 30 starts a day from now.
  // The second round overwrites the pair generated in the first.
  for (const Case& c : {Case{"expired", -30, -1}, Case{"not yet valid", 1, 30}}) {
    SCOPED_TRACE(c.label);
    WriteTestCertificate(CertPath(), KeyPath(), c.start_days, c.end_days);
    const std::string old_cert = ReadAll(CertPath());
    const std::string old_key = ReadAll(KeyPath());

    std::string log;
    EXPECT_TRUE(MakeCertLogging(log));
    EXPECT_NE(log.find(kGeneratingLine), std::string::npos);
    EXPECT_NE(ReadAll(CertPath()), old_cert);
    EXPECT_NE(ReadAll(KeyPath()), old_key) << "the key is rewritten too";
    const X509Ptr certificate = ReadCertificate(CertPath());
    ASSERT_TRUE(certificate);
    // The test certificate was issued to "someone else", so this name shows that the file now
    // holds a generated one.
    EXPECT_EQ(NameEntry(X509_get_subject_name(certificate.get()), NID_commonName), "WendlockTarn");
  }
}

TEST_F(MakeCertTest, UsesAValidCertificateUnchangedWhateverItNames) {
  WriteTestCertificate(CertPath(), KeyPath(), -1, 30);
  // The key file is not read on this path, so even one that does not match is accepted.
  WriteAll(KeyPath(), "not a key\n");
  const std::string cert = ReadAll(CertPath());

  std::string log;
  EXPECT_TRUE(MakeCertLogging(log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(ReadAll(CertPath()), cert);
  EXPECT_EQ(ReadAll(KeyPath()), "not a key\n");
}

TEST_F(MakeCertTest, ValidCertificateWithoutKeyGivesFalseAndGeneratesNothing) {
  std::string log;
  ASSERT_TRUE(MakeCertLogging(log));
  const std::string cert = ReadAll(CertPath());
  // Only the key goes. The certificate left behind is still valid, and it alone must be enough to
  // prevent generation.
  std::filesystem::remove(KeyPath());

  EXPECT_FALSE(MakeCertLogging(log));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  EXPECT_EQ(ReadAll(CertPath()), cert);
}

TEST_F(MakeCertTest, UnreadableCertificateRaisesNamingTheFileAndChangesNothing) {
  // The contents are plain text, an empty file and a PEM block without its end line. An existing
  // file that cannot be parsed is an error, unlike an absent one.
  for (const std::string content :
       {"just some text\n", "", "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
    SCOPED_TRACE(content);
    WriteAll(CertPath(), content);
    WriteAll(KeyPath(), "old key\n");

    std::string log;
    const std::string message = CertErrorMessage(log);
    const std::string suffix = " - " + CertPath().string();
    // Checked first because the sizes are unsigned: for a shorter message the subtraction below
    // would wrap around.
    ASSERT_GE(message.size(), suffix.size()) << message;
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix) << message;
    EXPECT_EQ(log, "") << "nothing is generated";
    EXPECT_EQ(ReadAll(CertPath()), content);
    EXPECT_EQ(ReadAll(KeyPath()), "old key\n");
  }
}

TEST_F(MakeCertTest, DirectoryInPlaceOfTheCertificateCountsAsNoFile) {
  std::filesystem::create_directory(CertPath());
  std::string log;
  // Generation is tried and fails where the certificate would replace the directory.
  EXPECT_THROW(static_cast<void>(MakeCertLogging(log)), wendlock::platform::ECertError);
  EXPECT_NE(log.find(kGeneratingLine), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(CertPath()));
}

TEST_F(MakeCertTest, GenerationFailureRaisesNamingTheFile) {
  // Replaces the path set by SetUp; TearDown still restores the one from before the test. The
  // directory is never created, so the writes have nowhere to go.
  Core().FAppPath = (FDir / "missing").string() + "/";
  std::string log;
  const std::string message = CertErrorMessage(log);
  // The path expected is the key's, not the certificate's, so the key has to be the file whose
  // failure is reported.
  EXPECT_NE(message.find(" - " + (FDir / "missing" / "WendlockTarn.key").string()),
            std::string::npos)
      << message;
}

}  // namespace
