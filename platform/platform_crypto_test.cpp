// SHA-1 and RC4 of the platform layer against published vectors and the data file's key.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Lower-case hexadecimal, two digits per byte, as the expected digests are written.
std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// EXPECT rather than ASSERT, so a failed acquire is reported and the test goes on with context 0.
// Each call acquires anew.
platform::CryptoContext Context() {
  platform::CryptoContext context = 0;
  EXPECT_TRUE(platform::AcquireCryptoContext(&context));
  return context;
}

TEST(PlatformCrypto, Sha1MatchesPublishedVectors) {
  const struct { const char* text; const char* digest; } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"PelkaDrum", "b73d6d5aa3cdb88fd15a150d6f744bb0cf744eae"}};
  for (const auto& c : cases) {
    unsigned char digest[20];
    // The length leaves out the terminator, so the empty text digests zero bytes.
    ASSERT_TRUE(platform::Sha1(Context(), c.text, static_cast<uint32_t>(std::strlen(c.text)), digest));
    EXPECT_EQ(c.digest, Hex(digest, 20)) << "text '" << c.text << "'";
  }
}

TEST(PlatformCrypto, Rc4MatchesPublishedVectors) {
  // RFC 6229, 128-bit key 0x0102...10, keystream bytes 0..15.
  unsigned char key[16];
  // Key bytes run from 1 to 16.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i + 1);
  unsigned char stream[16];
  ASSERT_TRUE(platform::Rc4Keystream(Context(), key, 16, stream, 16));
  EXPECT_EQ("9ac7cc9a609d1ef7b2932899cde41b97", Hex(stream, 16));
}

TEST(PlatformCrypto, DerivedKeystreamOfTheDataFileKey) {
  unsigned char stream[16];
  // Nine bytes: the key text without its terminator.
  ASSERT_TRUE(platform::DeriveRc4Keystream(Context(), "PelkaDrum", 9, stream, 16));
  EXPECT_EQ("a4e41511f8ec2940912d3ce29891a657", Hex(stream, 16));
  // A length that counts the terminator digests one more byte and gives another key.
  unsigned char withZero[16];
  ASSERT_TRUE(platform::DeriveRc4Keystream(Context(), "PelkaDrum", 10, withZero, 16));
  EXPECT_NE(Hex(stream, 16), Hex(withZero, 16));
}

TEST(PlatformCrypto, UnavailableServiceRecovers) {
  platform::CryptoContext context = 0;
  // Turned off only between these two calls. It must be on again before the test ends, or later
  // tests find no service.
  platform::SetCryptoServiceAvailable(false);
  EXPECT_FALSE(platform::AcquireCryptoContext(&context));
  platform::SetCryptoServiceAvailable(true);
  EXPECT_TRUE(platform::AcquireCryptoContext(&context));
  // Zero means no context, so a working acquire must give another value.
  EXPECT_NE(0u, context);
}

}  // namespace
