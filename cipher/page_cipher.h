// The page cipher: RC4 under the first 16 bytes of the SHA-1 digest of a key text.
// Every page is transformed with the keystream from its first byte, so the keystream of a
// key is the same for every page; a key therefore carries a prefix of its stream and a page
// of P bytes is XORed with the first P bytes of it. The prefix is computed when the key is
// derived, long enough for the system's 1024-byte pages, and
// grows once, up to 65536 bytes, only when a file with larger pages needs it. No key setup
// and no allocation happens per page.
// Nothing here throws; memory comes from the engine's allocator.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace cipher {

// The longest page the engine knows, and so the longest keystream a key may need.
constexpr uint32_t kKeystreamBytes = 65536;

// The keystream computed when a key is derived: enough for the system's 1024-byte pages.
// Computing all 65536 bytes up front would cost more than a whole lookup in an empty list.
constexpr uint32_t kInitialKeystreamBytes = 1024;

// A cipher key: its keystream, how much of it is computed, and a count of the holders that
// share it. Duplicating a key shares it; each holder releases it on its own with
// releaseCipherKey. None is null. Like the connection that uses it, a key is used by one
// thread at a time.
struct CipherKeyData {
  volatile int32_t holders;
  uint32_t available;          // keystream bytes computed, from the first
  unsigned char rc4Key[16];    // the first 16 bytes of the SHA-1 digest of the key text
  unsigned char* keystream;    // `available` bytes; replaced, never moved, when extended
};
using CipherKey = CipherKeyData*;

// The platform's cryptographic service context, acquired by the first derivation that has
// a key text and kept until the process ends. 0 while empty.
extern std::atomic<platform::CryptoContext> cipherProvider;

// Acquires cipherProvider unless it is already set. Two threads racing here acquire it
// once. A failure leaves it empty, and the next call tries again. Any thread.
bool acquireCipherProvider() noexcept;

// Empties cipherProvider, so that the next derivation acquires it again. Only tests use
// this: the library keeps the context for the life of the process.
void forgetCipherProvider() noexcept;

enum class KeyDerivation {
  kKey,                  // *key holds a new key, owned by the caller
  kNone,                 // no key text, or the service refused to digest it
  kProviderUnavailable,  // the cryptographic service could not be acquired
};

// Derives the cipher key of `length` bytes of `keyText`, exactly as given (a terminating
// zero byte counts only when `length` counts it). An absent text or a length of 0 (or
// less) gives kNone without touching the provider. *key is null unless kKey.
KeyDerivation deriveCipherKey(const void* keyText, int length, CipherKey* key) noexcept;

// Another holder of `key` (none gives none). Never fails.
CipherKey duplicateCipherKey(CipherKey key) noexcept;

// Drops one holder of `key`; the last frees it. None does nothing.
void releaseCipherKey(CipherKey key) noexcept;

// Makes sure the first `length` bytes (at most kKeystreamBytes) of the key's keystream are
// computed. False when the service refuses; the bytes computed before stay as they were.
bool ensureKeystream(CipherKey key, uint32_t length) noexcept;

// XORs `length` bytes that lie at `fileOffset` of a file of `pageSize`-byte pages with the
// key's keystream: the byte at offset o takes keystream byte o mod pageSize. So the result
// depends only on where the bytes lie, never on how a transfer was cut. `pageSize` is 1 to
// kKeystreamBytes. None does nothing. False, with the bytes untouched, when the keystream
// cannot be extended as far as needed.
bool applyKeystream(CipherKey key, unsigned char* bytes, uint32_t length, uint64_t fileOffset,
                    uint32_t pageSize) noexcept;

// The cipher state of one encrypted database. readKey is the key of the pages now stored
// in the file and of every page image in its journal; writeKey is the key under which
// pages go to the file. They differ only while the file is being re-encrypted; when they
// are the same key the state holds it once.
struct PageCipherState {
  CipherKey readKey;
  CipherKey writeKey;
  uint32_t pageSize;             // the page size the scratch buffer serves
  unsigned char* scratchBuffer;  // outputSize + 16 bytes; encrypted images start at offset 8
  uint32_t outputSize;           // bytes the cipher yields for a page: pageSize, for RC4
};

// Without `existing`: a new state holding `key` as both readKey and writeKey (the state
// takes over the caller's hold on the key), made for `pageSize`. With `existing`: that
// state re-sized for `pageSize`, keys unchanged (`key` is ignored). Null when memory runs
// out or `pageSize` is not 1 to kKeystreamBytes; a new key then stays the caller's, and an
// existing state stays as it was.
PageCipherState* makePageCipherState(CipherKey key, uint32_t pageSize,
                                     PageCipherState* existing) noexcept;

// Releases the state's keys (a key held in both fields once), its buffer and the state.
// Null does nothing.
void freePageCipherState(PageCipherState* state) noexcept;

// Modes of transformPage, with the numbers of the engine's page-transform hook.
constexpr int kDecryptSeparateBuffer = 2;  // a page re-read into a buffer outside the cache
constexpr int kDecryptPage = 3;            // a page just read from the file or a journal
constexpr int kEncryptForFile = 6;         // a page about to be written to the file
constexpr int kEncryptForJournal = 7;      // a page about to be written to a journal

// Transforms one page of `pageSize` bytes (the page size of the file it belongs to) and
// returns the bytes to use in its place:
//   2, 3: decrypts `page` in place under readKey and returns `page`; mode 2 uses the
//         state's own page size and never re-sizes the state;
//   6, 7: copies the page into the scratch buffer, encrypts it there under writeKey (6) or
//         readKey (7) and returns the image, valid until the next transform on the state;
//   other modes, a null state, or a mode whose key is none: returns `page` unchanged.
// Except in mode 2, a state made for another page size is re-sized first, keys kept.
// Returns null, with `page` untouched, when that re-sizing runs out of memory or the
// keystream cannot be extended to the page size.
// The page number takes no part in the transform.
void* transformPage(PageCipherState* state, void* page, uint32_t pageNumber, int mode,
                    uint32_t pageSize) noexcept;

}  // namespace cipher
