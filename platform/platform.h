// The operating-system services the library uses, in its own types.
// Two implementations exist: platform_win32.cpp calls the real Windows APIs, and
// platform_posix.cpp is a small, real stand-in for them (the current user's registry
// read from a Wine-format hive file, code pages through iconv, SHA-1 and RC4 from
// Nettle). CMake compiles exactly one of them. Everything here is a thin wrapper
// without policy; callers decide what a failure means.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---- Registry of the current user (RegOpenKeyExA, RegQueryValueExA, RegCloseKey)

using RegistryHandle = void*;  // an HKEY on Windows; an open key of the hive file elsewhere

// Result codes of the registry calls, with their Windows values.
constexpr long kSuccess = 0;
constexpr long kFileNotFound = 2;
constexpr long kInvalidHandle = 6;
constexpr long kMoreData = 234;

// Value types, with their Windows values.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// The predefined root key of the current user (HKEY_CURRENT_USER). Never closed.
RegistryHandle CurrentUserKey();

// Opens `subkey` below `parent` for reading only. On success writes the new handle,
// which the caller closes with CloseRegistryKey. Returns kSuccess or an error code.
long OpenRegistryKey(RegistryHandle parent, const char* subkey, RegistryHandle* opened);

// RegQueryValueExA: reads value `name` of `key` into `data` (capacity `*size` bytes).
// String types come back in the ANSI code page. On return `*size` holds the bytes the
// value needs; kMoreData when they exceed the capacity (then `data` is unspecified).
// `type` and `data` may be null.
long QueryRegistryValue(RegistryHandle key, const char* name, uint32_t* type,
                        unsigned char* data, uint32_t* size);

// Closes a handle from OpenRegistryKey; the predefined root is left alone.
void CloseRegistryKey(RegistryHandle key);

// ---- Module file name (GetModuleFileNameA)

using ModuleHandle = void*;  // an HMODULE on Windows; the module's base address elsewhere

// The module that contains `address`; null when there is none. The POSIX stand-in makes
// the module's file name absolute the first time the module is named here and keeps it,
// as Windows keeps a loaded module's full name: the library names itself when it is
// loaded, so one loaded by a relative name keeps its folder when the host changes folder.
ModuleHandle ModuleContaining(const void* address);

// GetModuleFileNameA: the module's absolute file name in the ANSI code page, cut to
// `capacity` - 1 bytes and terminated. Returns the bytes written without the terminator,
// `capacity` when the name was cut, 0 on failure (on POSIX also for a handle that did
// not come from ModuleContaining).
uint32_t ModuleFileName(ModuleHandle module, char* buffer, uint32_t capacity);

// The directory separator of module file names: '\\' on Windows, '/' elsewhere.
char PathSeparator();

// Whether the process's standard error is a terminal (on Windows: a console), where a
// tool may draw its progress.
bool StandardErrorIsTerminal();

// ---- New files that appear whole (O_TMPFILE and linkat; MoveFileExW)

enum class NewFileResult { kWritten, kExists, kFailed };

// Writes `size` bytes as the new file `target` (a UTF-8 path), synced, which gets its
// name only once it is whole and never replaces a file of that name (kExists). A
// process killed meanwhile leaves nothing under that name; on Linux nothing at all (the
// file has no name until then), elsewhere possibly a temporary file beside the target.
NewFileResult WriteNewFile(const char* target, const void* bytes, size_t size);

// ---- ANSI text (GetACP, IsDBCSLeadByte, MultiByteToWideChar, CharLowerA)

// The ANSI code page of the process: 1252, 936, 950, 932, 949, ...
uint32_t AnsiCodePage();

// IsDBCSLeadByte: whether `byte` leads a two-byte character of the ANSI code page.
bool IsLeadByte(unsigned char byte);

// MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED): converts `length` bytes into at most
// `capacity` UTF-16 units. Returns the number of units written, 0 on failure.
int AnsiToUnits(const char* text, int length, uint16_t* units, int capacity);

// CharLowerA: lower-cases zero-terminated ANSI text in place, by the ANSI code page.
void LowerAnsi(char* text);

// ---- Atomic counts (InterlockedIncrement, InterlockedDecrement)

int32_t AtomicIncrement(volatile int32_t* value);
int32_t AtomicDecrement(volatile int32_t* value);

// ---- SHA-1 and RC4 (CryptoAPI on Windows, Nettle elsewhere)

using CryptoContext = uintptr_t;  // an HCRYPTPROV on Windows; a token elsewhere; 0 = none

// Acquires the process's cryptographic service context. False when the service is
// unavailable (or the test seam below says so). May be called from any thread; the
// caller keeps the context for the life of the process.
bool AcquireCryptoContext(CryptoContext* context);

// SHA-1 of `length` bytes. False when the service refuses.
bool Sha1(CryptoContext context, const void* data, uint32_t length, unsigned char digest[20]);

// The first `streamLength` bytes of the RC4 keystream of the key that the service derives
// from the SHA-1 of the key text (its first 16 bytes, no salt). False when refused.
bool DeriveRc4Keystream(CryptoContext context, const void* keyText, uint32_t keyLength,
                        unsigned char* stream, uint32_t streamLength);

// The first `streamLength` bytes of the RC4 keystream of a raw key of `keyLength` bytes.
// Serves the published test vectors. False when refused (or the key length unsupported).
bool Rc4Keystream(CryptoContext context, const unsigned char* key, uint32_t keyLength,
                  unsigned char* stream, uint32_t streamLength);

// Test seam: while false, AcquireCryptoContext fails as an unavailable service would,
// and a context acquired before refuses every digest and keystream.
void SetCryptoServiceAvailable(bool available);

// Test seam: how many contexts AcquireCryptoContext has handed out in this process.
uint32_t CryptoContextsAcquired();

}  // namespace platform
