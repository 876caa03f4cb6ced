// The page cipher against an independently computed keystream, mode by mode.
#include "cipher/page_cipher.h"

#include "platform/platform.h"
#include "tests/support/reference_keystream.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using cipher::CipherKey;
using cipher::KeyDerivation;
using cipher::PageCipherState;

CipherKey Derive(const char* text, int length) {
  CipherKey key = nullptr;
  EXPECT_EQ(KeyDerivation::kKey, cipher::deriveCipherKey(text, length, &key));
  return key;
}

std::vector<unsigned char> SamplePage(uint32_t size, unsigned seed) {
  std::vector<unsigned char> page(size);
  for (uint32_t i = 0; i < size; ++i) page[i] = static_cast<unsigned char>((i * 31 + seed) >> 2);
  return page;
}

TEST(PageCipher, KeyCarriesTheKeystreamOfItsText) {
  CipherKey key = Derive("PelkaDrum", 9);
  ASSERT_NE(nullptr, key);
  const unsigned char start[16] = {0xa4, 0xe4, 0x15, 0x11, 0xf8, 0xec, 0x29, 0x40,
                                   0x91, 0x2d, 0x3c, 0xe2, 0x98, 0x91, 0xa6, 0x57};
  EXPECT_EQ(0, std::memcmp(start, key->keystream, 16));
  // The prefix computed at derivation, and the rest once a larger page asks for it, are
  // one stream.
  const std::vector<unsigned char> reference = testsupport::ReferenceKeystream(cipher::kKeystreamBytes);
  ASSERT_LE(cipher::kInitialKeystreamBytes, key->available);
  EXPECT_EQ(0, std::memcmp(reference.data(), key->keystream, key->available));
  ASSERT_TRUE(cipher::ensureKeystream(key, cipher::kKeystreamBytes));
  EXPECT_EQ(cipher::kKeystreamBytes, key->available);
  EXPECT_EQ(0, std::memcmp(reference.data(), key->keystream, cipher::kKeystreamBytes));

  // A length that counts the terminator digests one more byte: another key.
  CipherKey withZero = Derive("PelkaDrum", 10);
  ASSERT_NE(nullptr, withZero);
  EXPECT_NE(0, std::memcmp(withZero->keystream, key->keystream, 16));
  cipher::releaseCipherKey(withZero);
  cipher::releaseCipherKey(key);
}

TEST(PageCipher, NoKeyTextNeverTouchesTheProvider) {
  cipher::forgetCipherProvider();
  platform::SetCryptoServiceAvailable(false);
  CipherKey key = reinterpret_cast<CipherKey>(&key);
  EXPECT_EQ(KeyDerivation::kNone, cipher::deriveCipherKey(nullptr, 9, &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(KeyDerivation::kNone, cipher::deriveCipherKey("PelkaDrum", 0, &key));
  EXPECT_EQ(0u, cipher::cipherProvider.load());
  // With a key text the unavailable service is reported as such, distinct from none...
  EXPECT_EQ(KeyDerivation::kProviderUnavailable, cipher::deriveCipherKey("PelkaDrum", 9, &key));
  EXPECT_EQ(nullptr, key);
  // ...and nothing of the failure is remembered once the service is back.
  platform::SetCryptoServiceAvailable(true);
  EXPECT_EQ(KeyDerivation::kKey, cipher::deriveCipherKey("PelkaDrum", 9, &key));
  EXPECT_NE(0u, cipher::cipherProvider.load());
  cipher::releaseCipherKey(key);
}

TEST(PageCipher, RacingThreadsAllGetTheProvider) {
  cipher::forgetCipherProvider();
  const uint32_t acquiredBefore = platform::CryptoContextsAcquired();
  std::atomic<bool> go{false};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      if (cipher::acquireCipherProvider()) ++succeeded;
    });
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(8, succeeded.load());
  EXPECT_NE(0u, cipher::cipherProvider.load());
  // One of them acquired it; the others found it there.
  EXPECT_EQ(acquiredBefore + 1, platform::CryptoContextsAcquired());
}

TEST(PageCipher, ModesActOnTheirKeys) {
  constexpr uint32_t kSize = 1024;
  const std::vector<unsigned char> stream = testsupport::ReferenceKeystream(kSize);
  const std::vector<unsigned char> plain = SamplePage(kSize, 7);
  std::vector<unsigned char> stored = plain;
  for (uint32_t i = 0; i < kSize; ++i) stored[i] ^= stream[i];

  // readKey set, writeKey none: what a key change from keyed to plain passes through.
  CipherKey key = Derive("PelkaDrum", 9);
  PageCipherState* state = cipher::makePageCipherState(key, kSize, nullptr);
  ASSERT_NE(nullptr, state);
  cipher::beginKeyChange(state, nullptr);

  enum Outcome { kSameBytesUnchanged, kSameBytesDecrypted, kScratchEncrypted };
  const struct { int mode; PageCipherState* state; const std::vector<unsigned char>* input; Outcome outcome; } cases[] = {
      {2, state, &stored, kSameBytesDecrypted},
      {3, state, &stored, kSameBytesDecrypted},
      {6, state, &plain, kSameBytesUnchanged},  // writeKey none: the plain page goes on
      {7, state, &plain, kScratchEncrypted},
      {0, state, &plain, kSameBytesUnchanged},
      {1, state, &plain, kSameBytesUnchanged},
      {4, state, &plain, kSameBytesUnchanged},
      {5, state, &plain, kSameBytesUnchanged},
      {8, state, &plain, kSameBytesUnchanged},
      {-1, state, &plain, kSameBytesUnchanged},
      {2, nullptr, &plain, kSameBytesUnchanged},
      {3, nullptr, &plain, kSameBytesUnchanged},
      {6, nullptr, &plain, kSameBytesUnchanged},
      {7, nullptr, &plain, kSameBytesUnchanged}};
  for (const auto& c : cases) {
    std::vector<unsigned char> page = *c.input;
    void* out = cipher::transformPage(c.state, page.data(), 5, c.mode, kSize);
    const auto* bytes = static_cast<const unsigned char*>(out);
    switch (c.outcome) {
      case kSameBytesUnchanged:
        EXPECT_EQ(page.data(), out) << "mode " << c.mode;
        EXPECT_EQ(*c.input, page) << "mode " << c.mode;
        break;
      case kSameBytesDecrypted:
        EXPECT_EQ(page.data(), out) << "mode " << c.mode;
        EXPECT_EQ(plain, page) << "mode " << c.mode;
        break;
      case kScratchEncrypted:
        EXPECT_EQ(state->scratchBuffer + 8, out) << "mode " << c.mode;
        EXPECT_EQ(plain, page) << "mode " << c.mode << " changed the cache page";
        EXPECT_EQ(0, std::memcmp(stored.data(), bytes, kSize)) << "mode " << c.mode;
        break;
    }
  }
  // With both keys, mode 6 encrypts under writeKey, whatever the page number.
  ASSERT_TRUE(cipher::endKeyChange(state, false));
  std::vector<unsigned char> page = plain;
  EXPECT_EQ(0, std::memcmp(stored.data(), cipher::transformPage(state, page.data(), 1, 6, kSize), kSize));
  EXPECT_EQ(0, std::memcmp(stored.data(), cipher::transformPage(state, page.data(), 977, 6, kSize), kSize));
  cipher::freePageCipherState(state);
}

TEST(PageCipher, EveryPageSizeRoundTrips) {
  CipherKey key = Derive("PelkaDrum", 9);
  PageCipherState* state = cipher::makePageCipherState(key, 1024, nullptr);
  ASSERT_NE(nullptr, state);
  const std::vector<unsigned char> stream = testsupport::ReferenceKeystream(cipher::kKeystreamBytes);
  for (uint32_t size = 512; size <= 65536; size *= 2) {
    const std::vector<unsigned char> plain = SamplePage(size, size);
    std::vector<unsigned char> page = plain;
    const auto* image = static_cast<const unsigned char*>(cipher::transformPage(state, page.data(), 2, 6, size));
    ASSERT_NE(nullptr, image) << size;
    // The state was re-sized for the new page size, keys kept.
    EXPECT_EQ(size, state->pageSize);
    EXPECT_EQ(key, state->readKey);
    for (uint32_t i = 0; i < size; ++i)
      ASSERT_EQ(plain[i] ^ stream[i], image[i]) << "page size " << size << " byte " << i;
    std::memcpy(page.data(), image, size);
    EXPECT_EQ(page.data(), cipher::transformPage(state, page.data(), 2, 3, size));
    EXPECT_EQ(plain, page) << "page size " << size;
  }
  // A zero page is stored as the keystream itself.
  std::vector<unsigned char> zeros(512, 0);
  const auto* image = static_cast<const unsigned char*>(cipher::transformPage(state, zeros.data(), 9, 7, 512));
  EXPECT_EQ(0, std::memcmp(stream.data(), image, 512));
  cipher::freePageCipherState(state);
}

TEST(PageCipher, KeystreamFollowsTheFileOffset) {
  PageCipherState* state = cipher::makePageCipherState(Derive("PelkaDrum", 9), 1024, nullptr);
  ASSERT_NE(nullptr, state);
  const std::vector<unsigned char> stream = testsupport::ReferenceKeystream(1024);
  // Three pages cut into uneven pieces give the same bytes as whole pages.
  std::vector<unsigned char> whole(3 * 1024, 0);
  const uint32_t cuts[] = {0, 100, 1000, 1030, 2048, 2049, 3072};
  for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i)
    ASSERT_TRUE(cipher::decryptInPlace(state, whole.data() + cuts[i], cuts[i + 1] - cuts[i],
                                       cuts[i], 1024));
  for (uint32_t i = 0; i < whole.size(); ++i) ASSERT_EQ(stream[i % 1024], whole[i]) << i;
  // The copying transforms give the same bytes piece by piece, and leave their source be.
  const std::vector<unsigned char> zeros(whole.size(), 0);
  std::vector<unsigned char> decrypted(whole.size(), 0x5a);
  std::vector<unsigned char> encrypted(whole.size(), 0x5a);
  for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i) {
    ASSERT_TRUE(cipher::decryptCopy(state, decrypted.data() + cuts[i], zeros.data() + cuts[i],
                                    cuts[i + 1] - cuts[i], cuts[i], 1024));
    ASSERT_TRUE(cipher::encryptCopy(state, encrypted.data() + cuts[i], zeros.data() + cuts[i],
                                    cuts[i + 1] - cuts[i], cuts[i], 1024));
  }
  EXPECT_EQ(whole, decrypted);
  EXPECT_EQ(whole, encrypted);
  EXPECT_EQ(std::vector<unsigned char>(whole.size(), 0), zeros);
  // During a key change they follow the two keys; with no key to write, a copy is plain.
  cipher::beginKeyChange(state, nullptr);
  ASSERT_TRUE(cipher::encryptCopy(state, encrypted.data(), decrypted.data(), 3 * 1024, 0, 1024));
  EXPECT_EQ(decrypted, encrypted);
  ASSERT_TRUE(cipher::decryptCopy(state, encrypted.data(), decrypted.data(), 3 * 1024, 0, 1024));
  EXPECT_EQ(zeros, encrypted);
  cipher::freePageCipherState(state);
}

TEST(PageCipher, SharedKeysAreReleasedByTheirLastHolder) {
  // The engine's memory counter shows whether a key was freed once, or at all.
  const sqlite3_int64 before = sqlite3_memory_used();
  CipherKey key = Derive("PelkaDrum", 9);
  PageCipherState* state = cipher::makePageCipherState(key, 1024, nullptr);
  ASSERT_NE(nullptr, state);
  ASSERT_EQ(state->readKey, state->writeKey);
  CipherKey copy = cipher::duplicateCipherKey(key);
  cipher::freePageCipherState(state);  // releases the key once: the copy still reads
  EXPECT_EQ(0xa4, copy->keystream[0]);
  EXPECT_GT(sqlite3_memory_used(), before);
  cipher::releaseCipherKey(copy);
  EXPECT_EQ(before, sqlite3_memory_used());
}

}  // namespace
