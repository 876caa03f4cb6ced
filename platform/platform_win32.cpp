// The Windows services the library uses, called directly: the registry through the
// ANSI functions of advapi32, text through the process's ANSI code page, SHA-1 and RC4
// through CryptoAPI. No policy lives here; callers decide what a failure means.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <wincrypt.h>

#include "platform/platform.h"

#include <atomic>
#include <cstring>
#include <string>

namespace platform {

static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is the 32-bit count type");
static_assert(sizeof(WCHAR) == sizeof(uint16_t), "WCHAR is one UTF-16 unit");
static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD is a 32-bit size");

// ---- Registry of the current user

namespace {
HKEY AsKey(RegistryHandle handle) { return static_cast<HKEY>(handle); }
}  // namespace

RegistryHandle CurrentUserKey() { return HKEY_CURRENT_USER; }

long OpenRegistryKey(RegistryHandle parent, const char* subkey, RegistryHandle* opened) {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExA(AsKey(parent), subkey, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) *opened = key;
  return rc;
}

long QueryRegistryValue(RegistryHandle key, const char* name, uint32_t* type,
                        unsigned char* data, uint32_t* size) {
  DWORD valueType = REG_NONE;
  DWORD bytes = size != nullptr ? *size : 0;
  const LONG rc = RegQueryValueExA(AsKey(key), name, nullptr, &valueType, data,
                                   size != nullptr ? &bytes : nullptr);
  if (type != nullptr) *type = valueType;
  if (size != nullptr) *size = bytes;
  return rc;
}

void CloseRegistryKey(RegistryHandle key) {
  // The predefined root stays open for the life of the process.
  if (key == nullptr || AsKey(key) == HKEY_CURRENT_USER) return;
  RegCloseKey(AsKey(key));
}

// ---- Module file name

ModuleHandle ModuleContaining(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module))
    return nullptr;
  return module;
}

uint32_t ModuleFileName(ModuleHandle module, char* buffer, uint32_t capacity) {
  if (capacity == 0) return 0;
  const DWORD written = GetModuleFileNameA(static_cast<HMODULE>(module), buffer, capacity);
  // Older systems leave a cut name without its terminator.
  if (written >= capacity) {
    buffer[capacity - 1] = '\0';
    return capacity;
  }
  return written;
}

char PathSeparator() { return '\\'; }

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// ---- ANSI text

uint32_t AnsiCodePage() { return GetACP(); }

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

// Bytes that name no character of the code page fail the conversion instead of coming
// back as the code page's default character, which would name another file.
int AnsiToUnits(const char* text, int length, uint16_t* units, int capacity) {
  return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, text, length,
                             reinterpret_cast<LPWSTR>(units), capacity);
}

void LowerAnsi(char* text) { CharLowerA(text); }

// ---- Atomic counts

int32_t AtomicIncrement(volatile int32_t* value) {
  return InterlockedIncrement(reinterpret_cast<volatile LONG*>(value));
}

int32_t AtomicDecrement(volatile int32_t* value) {
  return InterlockedDecrement(reinterpret_cast<volatile LONG*>(value));
}

// ---- SHA-1 and RC4

namespace {

std::atomic<bool> cryptoServiceAvailable{true};
std::atomic<uint32_t> contextsAcquired{0};

constexpr char kProviderName[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr DWORD kSha1Bytes = 20;

HCRYPTPROV AsProvider(CryptoContext context) { return static_cast<HCRYPTPROV>(context); }

// Owns a CryptoAPI hash object.
class HashObject {
 public:
  explicit HashObject(HCRYPTPROV provider) {
    if (!CryptCreateHash(provider, CALG_SHA1, 0, 0, &handle_)) handle_ = 0;
  }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  ~HashObject() {
    if (handle_ != 0) CryptDestroyHash(handle_);
  }
  HCRYPTHASH get() const { return handle_; }
  bool add(const void* data, uint32_t length) {
    static const BYTE kNothing = 0;  // a valid address for an empty input
    const BYTE* bytes = length != 0 ? static_cast<const BYTE*>(data) : &kNothing;
    return handle_ != 0 && CryptHashData(handle_, bytes, length, 0) != FALSE;
  }

 private:
  HCRYPTHASH handle_ = 0;
};

// Owns a CryptoAPI key.
class KeyObject {
 public:
  KeyObject() = default;
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;
  ~KeyObject() {
    if (handle_ != 0) CryptDestroyKey(handle_);
  }
  HCRYPTKEY* receive() { return &handle_; }

  // The first `length` bytes of the RC4 keystream: zero bytes encrypted in one call
  // with Final TRUE, which starts the keystream afresh. No size query is made: some
  // implementations answer it with the buffer length instead of the data length, and
  // RC4 output is exactly as long as its input anyway.
  bool keystream(unsigned char* stream, uint32_t length) {
    if (handle_ == 0) return false;
    std::memset(stream, 0, length);
    DWORD bytes = length;
    return CryptEncrypt(handle_, 0, TRUE, 0, stream, &bytes, length) != FALSE &&
           bytes == length;
  }

 private:
  HCRYPTKEY handle_ = 0;
};

}  // namespace

bool AcquireCryptoContext(CryptoContext* context) {
  if (!cryptoServiceAvailable.load()) return false;
  HCRYPTPROV provider = 0;
  // The user's default key container; created when the profile has none yet. A
  // profile that may not create one (locked-down or read-only) still gets SHA-1 and
  // RC4 from a context without a container: no key is ever stored.
  if (CryptAcquireContextA(&provider, nullptr, kProviderName, PROV_RSA_FULL, 0) ||
      CryptAcquireContextA(&provider, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
      CryptAcquireContextA(&provider, nullptr, kProviderName, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT)) {
    *context = provider;
    ++contextsAcquired;
    return true;
  }
  return false;
}

void SetCryptoServiceAvailable(bool available) { cryptoServiceAvailable.store(available); }

uint32_t CryptoContextsAcquired() { return contextsAcquired.load(); }

bool Sha1(CryptoContext context, const void* data, uint32_t length, unsigned char digest[20]) {
  if (context == 0 || !cryptoServiceAvailable.load()) return false;
  HashObject hash(AsProvider(context));
  if (!hash.add(data, length)) return false;
  DWORD bytes = kSha1Bytes;
  return CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &bytes, 0) != FALSE &&
         bytes == kSha1Bytes;
}

bool DeriveRc4Keystream(CryptoContext context, const void* keyText, uint32_t keyLength,
                        unsigned char* stream, uint32_t streamLength) {
  if (context == 0 || !cryptoServiceAvailable.load()) return false;
  KeyObject key;
  {
    HashObject hash(AsProvider(context));
    // Flags 0: the provider's default RC4 length (128 bits, the digest's first 16
    // bytes) and no salt.
    if (!hash.add(keyText, keyLength) ||
        !CryptDeriveKey(AsProvider(context), CALG_RC4, hash.get(), 0, key.receive()))
      return false;
  }
  return key.keystream(stream, streamLength);
}

bool Rc4Keystream(CryptoContext context, const unsigned char* key, uint32_t keyLength,
                  unsigned char* stream, uint32_t streamLength) {
  constexpr uint32_t kMaxKeyBytes = 256;
  if (context == 0 || !cryptoServiceAvailable.load() || keyLength == 0 || keyLength > kMaxKeyBytes)
    return false;
  // PLAINTEXTKEYBLOB: the blob header, the key length, the key bytes.
  struct {
    BLOBHEADER header;
    DWORD length;
    BYTE bytes[kMaxKeyBytes];
  } blob{};
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.reserved = 0;
  blob.header.aiKeyAlg = CALG_RC4;
  blob.length = keyLength;
  std::memcpy(blob.bytes, key, keyLength);
  const DWORD blobSize = static_cast<DWORD>(sizeof blob.header + sizeof blob.length + keyLength);
  KeyObject imported;
  const bool ok = CryptImportKey(AsProvider(context), reinterpret_cast<const BYTE*>(&blob),
                                 blobSize, 0, 0, imported.receive()) != FALSE;
  SecureZeroMemory(&blob, sizeof blob);
  return ok && imported.keystream(stream, streamLength);
}

// ---- New files that appear whole

// Windows has no file without a name: the bytes go to a temporary file beside the
// target, which is moved onto the target's name (never replacing it) once it is whole
// and flushed, or deleted.
NewFileResult WriteNewFile(const char* target, const void* bytes, size_t size) {
  static std::atomic<unsigned> made{0};
  auto wide = [](const std::string& text) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    std::wstring out(units > 0 ? static_cast<size_t>(units) : 1, L'\0');
    if (units <= 0 ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &out[0], units) != units)
      return std::wstring();
    out.resize(static_cast<size_t>(units - 1));
    return out;
  };
  const std::string name = target;
  const size_t slash = name.find_last_of("/\\");
  const std::wstring final = wide(name);
  const std::wstring temporary =
      wide(name.substr(0, slash + 1) + "." + name.substr(slash + 1) + "." +
           std::to_string(GetCurrentProcessId()) + "-" + std::to_string(made++) + ".new");
  if (final.empty() || temporary.empty()) return NewFileResult::kFailed;
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return NewFileResult::kFailed;
  bool written = true;
  const char* next = static_cast<const char*>(bytes);
  while (written && size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    written = WriteFile(file, next, chunk, &done, nullptr) && done == chunk;
    next += chunk;
    size -= chunk;
  }
  written = written && FlushFileBuffers(file);
  CloseHandle(file);
  if (written && MoveFileExW(temporary.c_str(), final.c_str(), MOVEFILE_WRITE_THROUGH))
    return NewFileResult::kWritten;
  const DWORD error = GetLastError();
  DeleteFileW(temporary.c_str());
  return written && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
             ? NewFileResult::kExists : NewFileResult::kFailed;
}

}  // namespace platform
