// The page cipher. A key's keystream is computed when the key is derived, and extended at
// most once more for files of larger pages; every transform is an XOR with a prefix of it.
#include "cipher/page_cipher.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace cipher {

std::atomic<platform::CryptoContext> cipherProvider{0};

namespace {

std::mutex providerLock;  // serialises the first acquisition only; reads need no lock

constexpr uint32_t kImageMargin = 8;   // bytes before the image in the scratch buffer
constexpr uint32_t kScratchExtra = 16; // margins on both sides of the image

// A plain loop over bytes: the compiler makes it the machine's widest XOR. `to` is
// `from` itself or does not overlap it.
void xorBytes(unsigned char* to, const unsigned char* from, const unsigned char* stream,
              uint32_t length) noexcept {
  for (uint32_t i = 0; i < length; ++i) to[i] = static_cast<unsigned char>(from[i] ^ stream[i]);
}

// Gives `state` a scratch buffer for `pageSize`; the old buffer goes only once the new
// one exists, so a failure leaves the state whole.
bool resize(PageCipherState* state, uint32_t pageSize) noexcept {
  if (pageSize == 0 || pageSize > kKeystreamBytes) return false;
  const uint32_t outputSize = pageSize;  // RC4 yields as many bytes as it is given
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(uint64_t{outputSize} + kScratchExtra));
  if (buffer == nullptr) return false;
  sqlite3_free(state->scratchBuffer);
  state->scratchBuffer = buffer;
  state->pageSize = pageSize;
  state->outputSize = outputSize;
  return true;
}

}  // namespace

bool acquireCipherProvider() noexcept {
  if (cipherProvider.load(std::memory_order_acquire) != 0) return true;
  std::lock_guard<std::mutex> hold(providerLock);
  if (cipherProvider.load(std::memory_order_acquire) != 0) return true;
  platform::CryptoContext context = 0;
  if (!platform::AcquireCryptoContext(&context) || context == 0) return false;
  cipherProvider.store(context, std::memory_order_release);
  return true;
}

void forgetCipherProvider() noexcept {
  std::lock_guard<std::mutex> hold(providerLock);
  cipherProvider.store(0, std::memory_order_release);
}

KeyDerivation deriveCipherKey(const void* keyText, int length, CipherKey* key) noexcept {
  *key = nullptr;
  if (keyText == nullptr || length <= 0) return KeyDerivation::kNone;
  if (!acquireCipherProvider()) return KeyDerivation::kProviderUnavailable;
  auto* made = static_cast<CipherKeyData*>(sqlite3_malloc64(sizeof(CipherKeyData)));
  if (made == nullptr) return KeyDerivation::kNoMemory;
  made->keystream = static_cast<unsigned char*>(sqlite3_malloc64(kInitialKeystreamBytes));
  if (made->keystream == nullptr) {
    sqlite3_free(made);
    return KeyDerivation::kNoMemory;
  }
  const platform::CryptoContext context = cipherProvider.load(std::memory_order_acquire);
  unsigned char digest[20];
  if (!platform::DeriveRc4Keystream(context, keyText, static_cast<uint32_t>(length),
                                    made->keystream, kInitialKeystreamBytes) ||
      !platform::Sha1(context, keyText, static_cast<uint32_t>(length), digest)) {
    sqlite3_free(made->keystream);
    sqlite3_free(made);
    return KeyDerivation::kNone;
  }
  // Kept to extend the keystream later; the stream of these 16 bytes is the one above.
  std::memcpy(made->rc4Key, digest, sizeof made->rc4Key);
  std::memset(digest, 0, sizeof digest);
  made->available = kInitialKeystreamBytes;
  made->holders = 1;
  *key = made;
  return KeyDerivation::kKey;
}

CipherKey duplicateCipherKey(CipherKey key) noexcept {
  if (key != nullptr) platform::AtomicIncrement(&key->holders);
  return key;
}

void releaseCipherKey(CipherKey key) noexcept {
  if (key != nullptr && platform::AtomicDecrement(&key->holders) == 0) {
    std::memset(key->rc4Key, 0, sizeof key->rc4Key);
    std::memset(key->keystream, 0, key->available);
    sqlite3_free(key->keystream);
    sqlite3_free(key);
  }
}

bool ensureKeystream(CipherKey key, uint32_t length) noexcept {
  if (key == nullptr || length <= key->available) return true;
  if (length > kKeystreamBytes) return false;
  // Straight to the longest page: a file of large pages asks for no second extension.
  // The stream is computed afresh from its first byte; the prefix comes out the same.
  auto* stream = static_cast<unsigned char*>(sqlite3_malloc64(kKeystreamBytes));
  if (stream == nullptr) return false;
  const bool made = platform::Rc4Keystream(cipherProvider.load(std::memory_order_acquire),
                                           key->rc4Key, sizeof key->rc4Key, stream,
                                           kKeystreamBytes);
  if (!made) {
    sqlite3_free(stream);
    return false;
  }
  std::memset(key->keystream, 0, key->available);
  sqlite3_free(key->keystream);
  key->keystream = stream;
  key->available = kKeystreamBytes;
  return true;
}

namespace {

// XORs `length` bytes that lie at `fileOffset` of a file of `pageSize`-byte pages with the
// key's keystream, from `from` into `to` (the same bytes, or apart), extending the
// keystream first as far as they reach. None copies them unchanged.
bool applyKeystream(CipherKey key, unsigned char* to, const unsigned char* from, uint32_t length,
                    uint64_t fileOffset, uint32_t pageSize) noexcept {
  if (key == nullptr || length == 0) {
    if (to != from && length != 0) std::memcpy(to, from, length);
    return true;
  }
  if (pageSize == 0 || pageSize > kKeystreamBytes) return false;
  auto position = static_cast<uint32_t>(fileOffset % pageSize);
  const uint64_t reach = uint64_t{position} + length;
  if (!ensureKeystream(key, reach < pageSize ? static_cast<uint32_t>(reach) : pageSize))
    return false;
  while (length > 0) {
    const uint32_t run = length < pageSize - position ? length : pageSize - position;
    xorBytes(to, from, key->keystream + position, run);
    to += run;
    from += run;
    length -= run;
    position = 0;
  }
  return true;
}

}  // namespace

PageCipherState* makePageCipherState(CipherKey key, uint32_t pageSize,
                                     PageCipherState* existing) noexcept {
  if (existing != nullptr) return resize(existing, pageSize) ? existing : nullptr;
  auto* state = static_cast<PageCipherState*>(sqlite3_malloc64(sizeof(PageCipherState)));
  if (state == nullptr) return nullptr;
  *state = PageCipherState{key, key, 0, nullptr, 0};
  if (!resize(state, pageSize)) {
    sqlite3_free(state);
    return nullptr;
  }
  return state;
}

void freePageCipherState(PageCipherState* state) noexcept {
  if (state == nullptr) return;
  releaseCipherKey(state->readKey);
  if (state->writeKey != state->readKey) releaseCipherKey(state->writeKey);
  sqlite3_free(state->scratchBuffer);
  sqlite3_free(state);
}

bool decryptInPlace(PageCipherState* state, void* bytes, uint32_t length, uint64_t fileOffset,
                    uint32_t pageSize) noexcept {
  auto* inPlace = static_cast<unsigned char*>(bytes);
  return state == nullptr ||
         applyKeystream(state->readKey, inPlace, inPlace, length, fileOffset, pageSize);
}

bool decryptCopy(PageCipherState* state, void* to, const void* stored, uint32_t length,
                 uint64_t fileOffset, uint32_t pageSize) noexcept {
  return applyKeystream(state != nullptr ? state->readKey : nullptr,
                        static_cast<unsigned char*>(to), static_cast<const unsigned char*>(stored),
                        length, fileOffset, pageSize);
}

bool encryptCopy(PageCipherState* state, void* to, const void* bytes, uint32_t length,
                 uint64_t fileOffset, uint32_t pageSize) noexcept {
  return applyKeystream(state != nullptr ? state->writeKey : nullptr,
                        static_cast<unsigned char*>(to), static_cast<const unsigned char*>(bytes),
                        length, fileOffset, pageSize);
}

bool encryptJournalImage(PageCipherState* state, void* bytes, uint32_t length,
                         uint64_t imageOffset, uint32_t pageSize) noexcept {
  return decryptInPlace(state, bytes, length, imageOffset, pageSize);  // XOR is its own inverse
}

namespace {

// Copies `length` bytes into the scratch buffer, re-sized for `pageSize` first, and
// encrypts them there under `key`; `bytes` itself when the key is none.
const void* encryptIntoScratch(PageCipherState* state, CipherKey key, const void* bytes,
                               uint32_t length, uint64_t fileOffset, uint32_t pageSize) noexcept {
  if (key == nullptr) return bytes;
  if (length > pageSize || (state->pageSize != pageSize && !resize(state, pageSize)))
    return nullptr;
  unsigned char* image = state->scratchBuffer + kImageMargin;
  return applyKeystream(key, image, static_cast<const unsigned char*>(bytes), length, fileOffset,
                        pageSize) ? image : nullptr;
}

}  // namespace

const void* encryptForFile(PageCipherState* state, const void* bytes, uint32_t length,
                           uint64_t fileOffset, uint32_t pageSize) noexcept {
  return state == nullptr ? bytes
                          : encryptIntoScratch(state, state->writeKey, bytes, length, fileOffset, pageSize);
}

void beginKeyChange(PageCipherState* state, CipherKey newKey) noexcept {
  if (state->writeKey != state->readKey) releaseCipherKey(state->writeKey);
  state->writeKey = newKey;
}

bool endKeyChange(PageCipherState* state, bool committed) noexcept {
  CipherKey& kept = committed ? state->readKey : state->writeKey;
  const CipherKey other = committed ? state->writeKey : state->readKey;
  if (kept != other) releaseCipherKey(kept);
  kept = other;
  return state->readKey != nullptr;
}

void* transformPage(PageCipherState* state, void* page, uint32_t /*pageNumber*/, int mode,
                    uint32_t pageSize) noexcept {
  if (state == nullptr) return page;
  switch (mode) {
    case kDecryptSeparateBuffer:
      return decryptInPlace(state, page, state->pageSize, 0, state->pageSize) ? page : nullptr;
    case kDecryptPage:
      if (state->pageSize != pageSize && !resize(state, pageSize)) return nullptr;
      return decryptInPlace(state, page, pageSize, 0, pageSize) ? page : nullptr;
    case kEncryptForFile:
      return const_cast<void*>(encryptForFile(state, page, pageSize, 0, pageSize));
    case kEncryptForJournal:
      return const_cast<void*>(encryptIntoScratch(state, state->readKey, page, pageSize, 0, pageSize));
    default:
      return page;
  }
}

}  // namespace cipher
