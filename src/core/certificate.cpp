// MakeCert: loads the process's certificate, and when none is usable now makes a new RSA key
// and self-signed X.509 certificate with OpenSSL and writes both as PEM files.
#include "core/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "core/event_log.h"
#include "core/globals.h"
#include "core/maker.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/openssl_ptr.h"

namespace wendlock::core {
namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidDays = 1825;
constexpr const char* kCommonName = "WendlockTarn";
// Only this process reads either file, so neither needs to be readable by anyone else.
constexpr mode_t kFileMode = 0600;

using PKeyPtr = platform::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyContextPtr = platform::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = platform::OpenSslPtr<X509, X509_free>;
using X509NamePtr = platform::OpenSslPtr<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = platform::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BioPtr = platform::OpenSslPtr<BIO, BIO_free_all>;
using BigNumPtr = platform::OpenSslPtr<BIGNUM, BN_free>;

// The reason OpenSSL gave for the last failure of this thread, or `fallback` when it gave none.
std::string OpenSslReason(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fallback + " (" + text + ")";
}

[[noreturn]] void Fail(const std::string& reason, const std::string& path) {
  throw platform::ECertError(OpenSslReason(reason) + " - " + path);
}

// A path that names something other than a directory, following symbolic links.
bool IsFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Refuses a pass phrase prompt: the key is written unencrypted, and a key that asks for one
// is not ours.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The first PEM object of the file at `path`, read by one of OpenSSL's PEM readers.
template <typename Ptr, typename Reader>
Ptr ReadPem(const std::string& path, Reader read, const char* what) {
  const BioPtr file(BIO_new_file(path.c_str(), "rb"));
  if (!file) {
    Fail(std::string("Cannot open ") + what + " file", path);
  }
  Ptr object(read(file.get(), nullptr, NoPassphrase, nullptr));
  if (!object) {
    Fail(std::string("Not a readable PEM ") + what, path);
  }
  return object;
}

X509Ptr LoadCertificate(const std::string& path) {
  return ReadPem<X509Ptr>(path, PEM_read_bio_X509, "certificate");
}

// Valid now in UTC: the start of validity has passed and the end has not.
bool IsValidNow(const X509& certificate) {
  return X509_cmp_current_time(X509_get0_notBefore(&certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(&certificate)) > 0;
}

PKeyPtr MakeRsaKey(const std::string& key_path) {
  const PKeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kKeyBits) <= 0) {
    Fail("Cannot prepare RSA key generation", key_path);
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(context.get(), &key) <= 0) {
    Fail("Cannot generate RSA key", key_path);
  }
  return PKeyPtr(key);
}

// The PEM text that one of OpenSSL's writers puts into a memory buffer.
template <typename Writer>
std::string PemText(Writer write, const char* reason, const std::string& path) {
  const BioPtr memory(BIO_new(BIO_s_mem()));
  if (!memory || write(memory.get()) != 1) {
    Fail(reason, path);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  try {
    platform::WriteFileAtomically(path, content, mode);
  } catch (const platform::EInOutError& error) {
    throw platform::ECertError(error.what());
  }
}

void WriteKey(const EVP_PKEY& key, const std::string& key_path) {
  const std::string pem = PemText(
      [&key](BIO* out) {
        return PEM_write_bio_PrivateKey(out, &key, nullptr, nullptr, 0, nullptr, nullptr);
      },
      "Cannot encode private key", key_path);
  WriteFile(key_path, pem, kFileMode);
}

PKeyPtr ReadKey(const std::string& key_path) {
  return ReadPem<PKeyPtr>(key_path, PEM_read_bio_PrivateKey, "private key");
}

// A random serial number of at most 63 bits that is never zero, so it is always positive.
void SetRandomSerial(X509& certificate, const std::string& cert_path) {
  const BigNumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    Fail("Cannot make serial number", cert_path);
  }
  if (BN_is_zero(serial.get()) && BN_one(serial.get()) != 1) {
    Fail("Cannot make serial number", cert_path);
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(&certificate)) == nullptr) {
    Fail("Cannot set serial number", cert_path);
  }
}

bool AddNameEntry(X509_NAME& name, const char* field, const char* value) {
  return X509_NAME_add_entry_by_txt(&name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
}

void SetSubjectAndIssuer(X509& certificate, const std::string& cert_path) {
  const X509NamePtr name(X509_NAME_new());
  if (!name || !AddNameEntry(*name, "CN", kCommonName) || !AddNameEntry(*name, "O", kMakerName) ||
      !AddNameEntry(*name, "emailAddress", kContactEmail) ||
      X509_set_subject_name(&certificate, name.get()) != 1 ||
      X509_set_issuer_name(&certificate, name.get()) != 1) {
    Fail("Cannot set certificate subject", cert_path);
  }
}

void SetValidity(X509& certificate, const std::string& cert_path) {
  // One moment for both ends, so the period is exactly kValidDays long.
  std::time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(&certificate), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(&certificate), kValidDays, 0, &now) == nullptr) {
    Fail("Cannot set certificate validity", cert_path);
  }
}

void AddNotACaConstraint(X509& certificate, const std::string& cert_path) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, &certificate, &certificate, nullptr, nullptr, 0);
  const X509ExtensionPtr extension(
      X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:FALSE"));
  if (!extension || X509_add_ext(&certificate, extension.get(), -1) != 1) {
    Fail("Cannot add basic constraints", cert_path);
  }
}

X509Ptr MakeSelfSigned(EVP_PKEY& key, const std::string& cert_path) {
  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    Fail("Cannot create certificate", cert_path);
  }
  SetRandomSerial(*certificate, cert_path);
  SetValidity(*certificate, cert_path);
  SetSubjectAndIssuer(*certificate, cert_path);
  if (X509_set_pubkey(certificate.get(), &key) != 1) {
    Fail("Cannot set certificate key", cert_path);
  }
  AddNotACaConstraint(*certificate, cert_path);
  if (X509_sign(certificate.get(), &key, EVP_sha256()) <= 0) {
    Fail("Cannot sign certificate", cert_path);
  }
  return certificate;
}

void GeneratePair(const std::string& cert_path, const std::string& key_path) {
  LogLine("[Main] Generating new certificate", false, false);
  WriteKey(*MakeRsaKey(key_path), key_path);
  // Sign with the key as it is on disk, so a key that did not survive the round trip shows
  // now and not at the first TLS handshake.
  const PKeyPtr key = ReadKey(key_path);
  const X509Ptr certificate = MakeSelfSigned(*key, cert_path);
  const std::string pem =
      PemText([&certificate](BIO* out) { return PEM_write_bio_X509(out, certificate.get()); },
              "Cannot encode certificate", cert_path);
  WriteFile(cert_path, pem, kFileMode);
}

}  // namespace

std::string CertFilePath() { return Core().FAppPath + kCertFileName; }

std::string KeyFilePath() { return Core().FAppPath + kKeyFileName; }

bool MakeCert() {
  const std::string cert_path = CertFilePath();
  const std::string key_path = KeyFilePath();
  ERR_clear_error();

  bool usable = false;
  if (IsFile(cert_path)) {
    // A valid certificate is used as it is, whatever it names or whichever key it matches.
    usable = IsValidNow(*LoadCertificate(cert_path));
  }
  if (!usable) {
    GeneratePair(cert_path, key_path);
  }
  return IsFile(cert_path) && IsFile(key_path);
}

}  // namespace wendlock::core
