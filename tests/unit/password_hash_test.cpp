// Password hashes: the stored form, checking, and the cache of recent successes.
#include "core/password_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace wendlock::core {
namespace {

using Clock = std::chrono::steady_clock;

// A valid stored form with a small iteration count, so tests that need many checks stay fast.
std::string CheapHash(const std::string& password, int iterations = 1) {
  // The fixed salt makes equal arguments give equal text. The credential test below needs this:
  // its two separate calls for "bc" must yield the same stored hash.
  const std::array<unsigned char, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<unsigned char, 32> hash{};
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), iterations, EVP_sha256(),
                              static_cast<int>(hash.size()), hash.data()),
            1);
  auto encode = [](const unsigned char* data, int size) {
    // Base64 writes four characters for each group of three bytes begun, and EVP_EncodeBlock adds
    // a NUL. The 16-byte salt needs 4 * 6 + 1 = 25 bytes, the 32-byte hash 4 * 11 + 1 = 45.
    std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
    // The returned length leaves out the NUL, so the resize drops it: 24 characters remain for the
    // salt and 44 for the hash.
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size)));
    return out;
  };
  return "$pbkdf2-sha256$" + std::to_string(iterations) + "$" + encode(salt.data(), 16) + "$" +
         encode(hash.data(), 32);
}

// Every test starts and ends with an empty success cache.
class PasswordHash : public ::testing::Test {
 protected:
  void SetUp() override { ClearPasswordCache(); }
  void TearDown() override { ClearPasswordCache(); }
};
class PasswordCache : public PasswordHash {};

TEST_F(PasswordHash, MadeHashHasTheFixedFormAndAFreshSalt) {
  const std::string first = MakePasswordHash("secret");
  const std::string second = MakePasswordHash("secret");
  EXPECT_TRUE(first.starts_with("$pbkdf2-sha256$100000$")) << first;
  EXPECT_TRUE(IsPasswordHash(first));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("secret"), std::string::npos);
}

TEST_F(PasswordHash, ChecksTheRightPasswordOnly) {
  // The password holds the '$' that separates the stored fields. It must not disturb parsing,
  // since only its derived hash goes into the text.
  const std::string stored = MakePasswordHash("pa$$ word");
  EXPECT_TRUE(CheckPassword("u", "pa$$ word", stored));
  EXPECT_FALSE(CheckPassword("u", "pa$$ wore", stored));
  EXPECT_FALSE(CheckPassword("u", "", stored));
  // An empty password is an ordinary one: it matches a hash made from it, though it failed against
  // the other hash above.
  EXPECT_TRUE(CheckPassword("u", "", MakePasswordHash("")));
}

// PBKDF2 pads a short HMAC key with zero bytes, so "secret\0" derived the hash of "secret".
TEST_F(PasswordHash, APresentedPasswordWithANulByteNeverMatches) {
  using namespace std::string_literals;
  const std::string stored = CheapHash("secret");
  const std::string empty = CheapHash("");
  // The s suffix keeps the NUL bytes. A plain literal would end at the first one, turning
  // "sec\0ret" into "sec" and missing the case.
  for (const std::string& presented : {"secret\0"s, "secret\0\0"s, "\0secret"s, "sec\0ret"s}) {
    EXPECT_FALSE(CheckPassword("u", presented, stored)) << presented.size() << " bytes";
  }
  // An empty HMAC key is padded to a full block of zeros, which is also what a single NUL byte
  // becomes, so both derive the same hash.
  EXPECT_FALSE(CheckPassword("u", "\0"s, empty));
  ASSERT_TRUE(CheckPassword("u", "secret", stored));
  EXPECT_FALSE(CheckPassword("u", "secret\0"s, stored)) << "not after a remembered success";
}

TEST_F(PasswordHash, TextThatIsNotAStoredHashMatchesNothing) {
  EXPECT_FALSE(CheckPassword("u", "secret", "secret"));
  EXPECT_FALSE(CheckPassword("u", "", ""));
}

TEST_F(PasswordHash, RecognisesOnlyTheExactStoredForm) {
  const std::string good = CheapHash("x", 1000);
  ASSERT_TRUE(IsPasswordHash(good));
  // Counted from the end, because the count field varies in length: 44 characters of hash, one
  // '$', then 24 of salt.
  const std::string salt = good.substr(good.size() - 44 - 1 - 24, 24);
  const std::string hash = good.substr(good.size() - 44);
  struct Case {
    const char* why;
    std::string text;
  };
  // Each text breaks one rule. 4294968296 is 2^32 + 1000 and would pass as 1000 if cut to 32 bits.
  // The salt's last byte fills only two bits of its final letter, so the "B" there sets a padding
  // bit that a canonical encoding leaves zero.
  const std::vector<Case> refused = {
      {"empty", ""},
      {"clear password", "secret"},
      {"prefix only", "$pbkdf2-sha256$"},
      {"prefix in capitals", "$PBKDF2-SHA256$1000$" + salt + "$" + hash},
      {"zero iterations", "$pbkdf2-sha256$0$" + salt + "$" + hash},
      {"leading zero", "$pbkdf2-sha256$01000$" + salt + "$" + hash},
      {"signed count", "$pbkdf2-sha256$+1000$" + salt + "$" + hash},
      {"count above the bound", "$pbkdf2-sha256$10000001$" + salt + "$" + hash},
      {"count past 32 bits", "$pbkdf2-sha256$4294968296$" + salt + "$" + hash},
      {"negative count", "$pbkdf2-sha256$-1000$" + salt + "$" + hash},
      {"minus zero", "$pbkdf2-sha256$-0$" + salt + "$" + hash},
      {"empty count", "$pbkdf2-sha256$$" + salt + "$" + hash},
      {"blank before the count", "$pbkdf2-sha256$ 1000$" + salt + "$" + hash},
      {"blank after the count", "$pbkdf2-sha256$1000 $" + salt + "$" + hash},
      {"letter after the count", "$pbkdf2-sha256$1000x$" + salt + "$" + hash},
      {"salt cut short", "$pbkdf2-sha256$1000$" + salt.substr(1) + "$" + hash},
      {"salt without padding", "$pbkdf2-sha256$1000$" + salt.substr(0, 22) + "$" + hash},
      {"hash cut short", "$pbkdf2-sha256$1000$" + salt + "$" + hash.substr(4)},
      {"non-zero padding bits", "$pbkdf2-sha256$1000$" + salt.substr(0, 21) + "B==$" + hash},
      {"character outside base64", "$pbkdf2-sha256$1000$" + salt + "$" + hash.substr(1) + "*"},
      {"extra field", good + "$"},
      {"trailing blank", good + " "},
      {"leading blank", " " + good},
      {"fields missing", "$pbkdf2-sha256$1000$" + salt},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(IsPasswordHash(c.text)) << c.why << ": " << c.text;
  }
  // Both ends of the range are accepted, while 0 and 10000001 are refused above. The hash was
  // derived with 1000 iterations, so this also shows that only the form is judged.
  for (const char* count : {"1", "10000000"}) {
    EXPECT_TRUE(IsPasswordHash(std::string("$pbkdf2-sha256$") + count + "$" + salt + "$" + hash))
        << "count " << count;
  }
}

TEST_F(PasswordCache, SecondCheckWithTheSameCredentialsRunsNoKdf) {
  const std::string stored = CheapHash("pw");
  // The tests compare differences from a count read beforehand, so derivations run earlier do not
  // matter.
  const auto before = PasswordKdfRuns();
  EXPECT_TRUE(CheckPassword("alice", "pw", stored));
  EXPECT_TRUE(CheckPassword("alice", "pw", stored));
  EXPECT_EQ(PasswordKdfRuns() - before, 1u);
}

TEST_F(PasswordCache, FailuresAreNeverRemembered) {
  const std::string stored = CheapHash("pw");
  const auto before = PasswordKdfRuns();
  EXPECT_FALSE(CheckPassword("alice", "wrong", stored));
  EXPECT_FALSE(CheckPassword("alice", "wrong", stored));
  EXPECT_TRUE(CheckPassword("alice", "pw", stored));
  // Two wrong attempts and the right one derive once each. A remembered failure would lower the
  // count to 2.
  EXPECT_EQ(PasswordKdfRuns() - before, 3u);
}

TEST_F(PasswordCache, ARememberedSuccessCoversOnlyItsOwnCredentials) {
  const std::string stored = CheapHash("pw");
  // The same password with two iterations gives a different stored text that is still valid for
  // it.
  const std::string other_stored = CheapHash("pw", 2);
  ASSERT_TRUE(CheckPassword("alice", "pw", stored));
  const auto before = PasswordKdfRuns();
  EXPECT_TRUE(CheckPassword("bob", "pw", stored));          // other user
  EXPECT_TRUE(CheckPassword("alice", "pw", other_stored));  // stored hash changed
  EXPECT_FALSE(CheckPassword("alice", "pwx", stored));      // other password
  // Framing keeps ("ab", "c") apart from ("a", "bc").
  ASSERT_TRUE(CheckPassword("a", "bc", CheapHash("bc")));
  // Joined without framing, both pairs read "abc" with the same stored hash, and the success
  // remembered just above would wrongly answer this check.
  EXPECT_FALSE(CheckPassword("ab", "c", CheapHash("bc")));
  // One derivation for each of the five checks since the count was read; a lower number means one
  // was answered from another's entry.
  EXPECT_EQ(PasswordKdfRuns() - before, 5u);
}

TEST_F(PasswordCache, ASuccessIsForgottenAfterItsLifetime) {
  const std::string stored = CheapHash("pw");
  const auto start = Clock::now();
  ASSERT_TRUE(CheckPasswordAt("alice", "pw", stored, start));
  const auto before = PasswordKdfRuns();
  EXPECT_TRUE(CheckPasswordAt("alice", "pw", stored, start + std::chrono::minutes(4)));
  EXPECT_EQ(PasswordKdfRuns() - before, 0u);
  // The hit at four minutes must not renew the entry. If it did, this check would come only two
  // minutes later and still be answered from the cache.
  EXPECT_TRUE(CheckPasswordAt("alice", "pw", stored, start + std::chrono::minutes(6)));
  EXPECT_EQ(PasswordKdfRuns() - before, 1u);
}

TEST_F(PasswordCache, HoldsABoundedNumberOfEntriesAndDropsTheOldest) {
  const std::string stored = CheapHash("pw");
  const auto start = Clock::now();
  // Must stay above the cache's capacity, or nothing is dropped and the check of "user0" below
  // fails.
  constexpr int kUsers = 1100;
  for (int i = 0; i < kUsers; ++i) {
    // Times one millisecond apart give a definite oldest entry. The whole run spans 1.1 seconds of
    // passed-in time, far below the lifetime, so "user0" can only be missing because of the bound.
    ASSERT_TRUE(CheckPasswordAt("user" + std::to_string(i), "pw", stored,
                                start + std::chrono::milliseconds(i)));
  }
  const auto later = start + std::chrono::milliseconds(kUsers);
  const auto before = PasswordKdfRuns();
  EXPECT_TRUE(CheckPasswordAt("user" + std::to_string(kUsers - 1), "pw", stored, later));
  EXPECT_EQ(PasswordKdfRuns() - before, 0u) << "the newest entry is kept";
  EXPECT_TRUE(CheckPasswordAt("user0", "pw", stored, later));
  EXPECT_EQ(PasswordKdfRuns() - before, 1u) << "the oldest entry was dropped";
}

TEST_F(PasswordCache, ChecksFromManyThreadsAtOnceAgree) {
  const std::string stored = CheapHash("pw");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the totals are read after the
  // joins.
  std::array<int, 4> wrong_results{};
  for (std::size_t t = 0; t < wrong_results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Seven names over 50 rounds make the threads meet on the same entries, as hits and as
        // first insertions.
        const std::string user = "u" + std::to_string(i % 7);
        if (!CheckPassword(user, "pw", stored) || CheckPassword(user, "nope", stored)) {
          ++wrong_results[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const int wrong : wrong_results) {
    EXPECT_EQ(wrong, 0);
  }
}

// A flood of wrong passwords kept every core busy with derivations.
TEST_F(PasswordCache, DerivationsAtOnceStayWithinTheBound) {
  const std::uint32_t slots = PasswordKdfSlots();
  EXPECT_GE(slots, 1u);
  // Half the hardware threads but at least one: 8 give 4, while 1, or the 0 that means unknown,
  // gives 1.
  EXPECT_LE(slots, std::max(1u, std::thread::hardware_concurrency() / 2));
  // Enough iterations for derivations to last and overlap; with one iteration the peak would say
  // little about the bound.
  const std::string stored = CheapHash("pw", 20000);
  std::vector<std::thread> threads;
  // More threads than slots whatever the machine: 4 slots give 20 threads. Failures are not
  // remembered, so each of their checks needs a derivation.
  for (std::uint32_t t = 0; t < 4 * slots + 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(CheckPassword("alice", "wrong", stored));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_GE(PasswordKdfPeak(), 1u);
  EXPECT_LE(PasswordKdfPeak(), slots);
}

}  // namespace
}  // namespace wendlock::core
