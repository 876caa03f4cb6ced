// The POSIX stand-in for the Windows services the library uses.
// It is a real, small implementation, not a mock: SHA-1 and RC4 come from Nettle.
#include "platform/platform.h"

#include <nettle/arcfour.h>
#include <nettle/sha1.h>

#include <atomic>
#include <cstring>

namespace platform {

// ---- Atomic counts

int32_t AtomicIncrement(volatile int32_t* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t AtomicDecrement(volatile int32_t* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// ---- SHA-1 and RC4

namespace {
std::atomic<bool> cryptoServiceAvailable{true};
constexpr CryptoContext kNettleContext = 1;  // Nettle needs no context; any nonzero token
constexpr uint32_t kDerivedKeyBytes = 16;    // RC4 takes the first 128 bits of the digest
}  // namespace

bool AcquireCryptoContext(CryptoContext* context) {
  if (!cryptoServiceAvailable.load()) return false;
  *context = kNettleContext;
  return true;
}

void SetCryptoServiceAvailable(bool available) { cryptoServiceAvailable.store(available); }

bool Sha1(CryptoContext context, const void* data, uint32_t length, unsigned char digest[20]) {
  if (context == 0) return false;
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, length, static_cast<const uint8_t*>(data));
  sha1_digest(&ctx, SHA1_DIGEST_SIZE, digest);
  return true;
}

bool Rc4Keystream(CryptoContext context, const unsigned char* key, uint32_t keyLength,
                  unsigned char* stream, uint32_t streamLength) {
  if (context == 0 || keyLength < ARCFOUR_MIN_KEY_SIZE || keyLength > ARCFOUR_MAX_KEY_SIZE)
    return false;
  arcfour_ctx ctx;
  arcfour_set_key(&ctx, keyLength, key);
  std::memset(stream, 0, streamLength);
  arcfour_crypt(&ctx, streamLength, stream, stream);
  return true;
}

bool DeriveRc4Keystream(CryptoContext context, const void* keyText, uint32_t keyLength,
                        unsigned char* stream, uint32_t streamLength) {
  unsigned char digest[SHA1_DIGEST_SIZE];
  if (!Sha1(context, keyText, keyLength, digest)) return false;
  return Rc4Keystream(context, digest, kDerivedKeyBytes, stream, streamLength);
}

}  // namespace platform
