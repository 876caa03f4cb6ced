// The page cipher: RC4 under the first 16 bytes of the SHA-1 digest of a key text.
// Every page is transformed with the keystream from its first byte, so the keystream of a
// key is the same for every page; a key therefore carries a prefix of its stream and a page
// of P bytes is XORed with the first P bytes of it. The prefix is computed when the key is
// derived, long enough for the system's 1024-byte pages, and
// grows once, up to 65536 bytes, only when a file with larger pages needs it. No key setup
// and no allocation happens per page.
// Nothing here throws; memory comes from the engine's allocator.
#pragma once

#include "cipher/stored_format.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace cipher {

// The longest page the engine knows, and so the longest keystream a key may need.
constexpr uint32_t kKeystreamBytes = kMaxPageSize;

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
  kNoMemory,             // memory for the key ran out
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

// What the file layer asks of a state. Each transform depends only on where the bytes lie:
// the byte at file offset o of a file of `pageSize`-byte pages (1 to kKeystreamBytes)
// takes keystream byte o mod pageSize, however a transfer was cut. A null state, or a
// state whose key for the operation is none, leaves the bytes as they are. Failure
// (false or null, with the bytes untouched) means the keystream could not be extended,
// or the scratch buffer not re-sized, for want of memory.

// Whether pages are read (and journalled) under a key, and whether they are written
// under one.
inline bool readsKeyed(const PageCipherState* state) noexcept {
  return state != nullptr && state->readKey != nullptr;
}
inline bool writesKeyed(const PageCipherState* state) noexcept {
  return state != nullptr && state->writeKey != nullptr;
}

// Decrypts `length` stored bytes at `fileOffset` in place, under readKey. Touches
// nothing of the state but the key's keystream.
bool decryptInPlace(PageCipherState* state, void* bytes, uint32_t length, uint64_t fileOffset,
                    uint32_t pageSize) noexcept;

// Copies `length` stored bytes at `fileOffset` from `stored` into `to` (apart from them),
// decrypted under readKey: as a copy followed by decryptInPlace, in one pass.
bool decryptCopy(PageCipherState* state, void* to, const void* stored, uint32_t length,
                 uint64_t fileOffset, uint32_t pageSize) noexcept;

// Copies `length` bytes that go to `fileOffset` of the file from `bytes` into `to` (apart
// from them), encrypted under writeKey (unchanged when writeKey is none), in one pass.
bool encryptCopy(PageCipherState* state, void* to, const void* bytes, uint32_t length,
                 uint64_t fileOffset, uint32_t pageSize) noexcept;

// Encrypts `length` bytes of a journal's page image in place, under readKey: a journal
// holds the pages as the file stores them before the transaction.
bool encryptJournalImage(PageCipherState* state, void* bytes, uint32_t length,
                         uint64_t imageOffset, uint32_t pageSize) noexcept;

// Encrypts `length` bytes (at most `pageSize`) that go to `fileOffset` of the file,
// under writeKey, into the scratch buffer, re-sizing the state for `pageSize` first.
// Returns the bytes to write: the scratch image, valid until the next transform on the
// state, or `bytes` itself when writeKey is none. Null on failure.
const void* encryptForFile(PageCipherState* state, const void* bytes, uint32_t length,
                           uint64_t fileOffset, uint32_t pageSize) noexcept;

// A key change: from beginKeyChange on, pages are still read and journalled under
// readKey but written under `newKey` (none: written plain), whose hold the state takes
// over. endKeyChange keeps the new key when the change was committed and the old one
// otherwise, releasing the other; it returns whether the state still holds a key (a
// state without one stores its file plain and can go). Only on a state with no change
// under way.
void beginKeyChange(PageCipherState* state, CipherKey newKey) noexcept;
bool endKeyChange(PageCipherState* state, bool committed) noexcept;

// Modes of transformPage, the whole-page form of the operations above: the cipher's
// published contract, by the page's purpose.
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
