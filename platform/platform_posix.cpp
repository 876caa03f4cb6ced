// The POSIX stand-in for the Windows services the library uses.
// It is a real, small implementation, not a mock: the current user's registry is the
// Wine-format hive $WINEPREFIX/user.reg (WINEPREFIX defaults to $HOME/.wine), read only,
// parsed afresh at every open and only ever a regular file; the ANSI code page follows
// the locale environment (LC_ALL, LC_CTYPE, LANG) and converts through iconv; module file
// names come from the dynamic loader, made absolute once, when the module is first named;
// SHA-1 and RC4 come from Nettle. The environment is looked up at every call, so a
// process that changes it sees the new hive and code page at once.
#include "platform/platform.h"

#include "platform/unicode_locale.h"
#include "platform/wine_hive.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nettle/arcfour.h>
#include <nettle/sha1.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace platform {

locale_t UnicodeCharacters() {
  static const UnicodeLocale unicode;
  return unicode.handle();
}


// ---- ANSI text

namespace {

// The locale name that decides the character type: LC_ALL, then LC_CTYPE, then LANG.
const char* CharacterLocale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Whether locale `name` is of `language` ("ja") or `language_territory` ("zh_CN").
bool LocaleIs(const char* name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(name, prefix, n) != 0) return false;
  const char next = name[n];
  return next == '\0' || next == '.' || next == '@' || (next == '_' && std::strchr(prefix, '_') == nullptr);
}

const char* IconvName(uint32_t codePage) {
  switch (codePage) {
    case 936: return "CP936";
    case 950: return "CP950";
    case 932: return "CP932";
    case 949: return "CP949";
    default: return "CP1252";
  }
}

// An iconv descriptor that closes itself.
class Converter {
 public:
  Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as it can; returns false at an invalid or incomplete sequence
  // or when the output is full, with the positions left where it stopped.
  bool convert(const char** in, size_t* inLeft, char** out, size_t* outLeft) {
    char* input = const_cast<char*>(*in);
    const size_t result = iconv(handle_, &input, inLeft, out, outLeft);
    *in = input;
    return result != static_cast<size_t>(-1);
  }

 private:
  iconv_t handle_;
};

// The C library's full Unicode lower-casing, independent of the process's locale.
wint_t LowerUnit(wint_t unit) {
  const locale_t unicode = UnicodeCharacters();
  if (unicode == static_cast<locale_t>(0)) return unit < 0x80 ? towlower(unit) : unit;
  return towlower_l(unit, unicode);
}

}  // namespace

uint32_t AnsiCodePage() {
  const char* name = CharacterLocale();
  if (LocaleIs(name, "zh_CN")) return 936;
  if (LocaleIs(name, "zh_TW")) return 950;
  if (LocaleIs(name, "ja")) return 932;
  if (LocaleIs(name, "ko")) return 949;
  return 1252;
}

namespace {

// Whether `byte` leads a two-byte character of code page `codePage`.
bool LeadsPair(uint32_t codePage, unsigned char byte) {
  switch (codePage) {
    case 932: return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950: return byte >= 0x81 && byte <= 0xFE;
    default: return false;
  }
}

}  // namespace

bool IsLeadByte(unsigned char byte) { return LeadsPair(AnsiCodePage(), byte); }

int AnsiToUnits(const char* text, int length, uint16_t* units, int capacity) {
  if (text == nullptr || capacity < 0) return 0;
  if (length < 0) length = static_cast<int>(std::strlen(text)) + 1;
  if (length == 0) return 0;
  Converter converter("UTF-16LE", IconvName(AnsiCodePage()));
  if (!converter.valid()) return 0;
  // Every byte gives at most one unit (two bytes of UTF-16).
  const size_t room = static_cast<size_t>(length) * 2;
  std::unique_ptr<char[]> wide(new (std::nothrow) char[room]);
  if (!wide) return 0;
  const char* in = text;
  size_t inLeft = static_cast<size_t>(length);
  char* out = wide.get();
  size_t outLeft = room;
  if (!converter.convert(&in, &inLeft, &out, &outLeft) || inLeft != 0) return 0;
  const int count = static_cast<int>((room - outLeft) / 2);
  if (capacity == 0) return count;  // a size query, as MultiByteToWideChar answers it
  if (count > capacity) return 0;
  for (int i = 0; i < count; ++i) {
    units[i] = static_cast<uint16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                     static_cast<unsigned char>(wide[2 * i + 1]) << 8);
  }
  return count;
}

void LowerAnsi(char* text) {
  if (text == nullptr) return;
  unsigned char* p = reinterpret_cast<unsigned char*>(text);
  for (; *p != 0 && *p < 0x80; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<unsigned char>(*p + ('a' - 'A'));
  if (*p == 0) return;  // ASCII only: no converters needed

  const uint32_t codePage = AnsiCodePage();
  Converter toUnit("UTF-16LE", IconvName(codePage));
  Converter fromUnit(IconvName(codePage), "UTF-16LE");
  if (!toUnit.valid() || !fromUnit.valid()) return;
  while (*p != 0) {
    if (*p < 0x80) {
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<unsigned char>(*p + ('a' - 'A'));
      ++p;
      continue;
    }
    const size_t width = (LeadsPair(codePage, *p) && p[1] != 0) ? 2 : 1;
    unsigned char unit[4];
    const char* in = reinterpret_cast<const char*>(p);
    size_t inLeft = width;
    char* out = reinterpret_cast<char*>(unit);
    size_t outLeft = sizeof unit;
    if (toUnit.convert(&in, &inLeft, &out, &outLeft) && outLeft == 2) {
      const wint_t upper = static_cast<wint_t>(unit[0] | unit[1] << 8);
      const wint_t lower = LowerUnit(upper);
      if (lower != upper && lower <= 0xFFFF) {
        unit[0] = static_cast<unsigned char>(lower & 0xFF);
        unit[1] = static_cast<unsigned char>(lower >> 8);
        char bytes[4];
        in = reinterpret_cast<const char*>(unit);
        inLeft = 2;
        out = bytes;
        outLeft = sizeof bytes;
        // Only a lower case of the same width can take the character's place.
        if (fromUnit.convert(&in, &inLeft, &out, &outLeft) && sizeof bytes - outLeft == width)
          std::memcpy(p, bytes, width);
      }
    }
    p += width;
  }
}

// ---- Registry of the current user

namespace {

constexpr long kNotEnoughMemory = 8;
// The largest hive read. Wine's user.reg holds a few megabytes at most; a file beyond
// this reads as no hive, so that a huge file in its place cannot make a call take the
// host's memory.
constexpr off_t kLargestHive = off_t{64} << 20;
constexpr long kInvalidParameter = 87;

// An open key: its path below the hive's root and its values as they were at the open.
struct OpenKey {
  std::u16string path;
  std::vector<HiveValue> values;
};

char currentUserTag;  // the address stands for HKEY_CURRENT_USER

std::string HivePath() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return std::string(prefix) + "/user.reg";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string();
  return std::string(home) + "/.wine/user.reg";
}

// A file descriptor that closes itself.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the hive file whole, up to kLargestHive. Only a regular file is a hive: the open
// does not wait (a FIFO would wait for a writer, and then for it to finish) and anything
// else, a FIFO, a device or a folder, reads as no hive at all.
bool ReadHiveFile(std::string& text) {
  const std::string path = HivePath();
  if (path.empty()) return false;
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (status.st_size > kLargestHive) return false;
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(file.get(), chunk, sizeof chunk);
    if (n > 0 && text.size() + static_cast<size_t>(n) > static_cast<size_t>(kLargestHive))
      return false;  // grown since
    if (n > 0) text.append(chunk, static_cast<size_t>(n));
    else if (n == 0) return true;
    else if (errno != EINTR) return false;
  }
}

// ANSI text of the code page as UTF-16; false when it does not convert.
bool AnsiToUtf16(const char* text, std::u16string& units) {
  units.clear();
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return true;
  units.resize(static_cast<size_t>(length));
  const int count = AnsiToUnits(text, length, reinterpret_cast<uint16_t*>(&units[0]), length);
  if (count == 0) return false;
  units.resize(static_cast<size_t>(count));
  return true;
}

// UTF-16LE bytes in the ANSI code page; a character the code page lacks becomes '?',
// as the Windows "A" functions write it.
std::string Utf16ToAnsi(const std::string& utf16) {
  std::string ansi;
  Converter converter(IconvName(AnsiCodePage()), "UTF-16LE");
  if (!converter.valid()) return ansi;
  const char* in = utf16.data();
  size_t inLeft = utf16.size() & ~static_cast<size_t>(1);
  while (inLeft > 0) {
    char chunk[256];
    char* out = chunk;
    size_t outLeft = sizeof chunk;
    const bool done = converter.convert(&in, &inLeft, &out, &outLeft);
    ansi.append(chunk, sizeof chunk - outLeft);
    if (done || errno == E2BIG) continue;
    ansi += '?';  // no such character in the code page, or half a surrogate pair
    const size_t skip = inLeft < 2 ? inLeft : 2;
    in += skip;
    inLeft -= skip;
  }
  return ansi;
}

bool IsStringType(uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

}  // namespace

RegistryHandle CurrentUserKey() { return &currentUserTag; }

long OpenRegistryKey(RegistryHandle parent, const char* subkey, RegistryHandle* opened) {
  if (parent == nullptr) return kInvalidHandle;
  if (subkey == nullptr || opened == nullptr) return kInvalidParameter;
  try {
    std::u16string path;
    if (parent != CurrentUserKey()) path = static_cast<OpenKey*>(parent)->path;
    std::u16string name;
    if (!AnsiToUtf16(subkey, name)) return kFileNotFound;
    while (!name.empty() && name.back() == u'\\') name.pop_back();
    if (!path.empty() && !name.empty()) path += u'\\';
    path += name;
    std::string hive;
    if (!ReadHiveFile(hive)) return kFileNotFound;
    std::unique_ptr<OpenKey> key(new OpenKey{path, {}});
    if (!ReadHiveKey(hive, key->path, key->values)) return kFileNotFound;
    *opened = key.release();
    return kSuccess;
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
}

long QueryRegistryValue(RegistryHandle key, const char* name, uint32_t* type,
                        unsigned char* data, uint32_t* size) {
  if (key == nullptr) return kInvalidHandle;
  if (data != nullptr && size == nullptr) return kInvalidParameter;
  try {
    std::vector<HiveValue> rootValues;
    const std::vector<HiveValue>* values = &rootValues;
    if (key == CurrentUserKey()) {
      std::string hive;
      if (ReadHiveFile(hive)) ReadHiveKey(hive, std::u16string(), rootValues);
    } else {
      values = &static_cast<OpenKey*>(key)->values;
    }
    std::u16string wanted;
    if (name != nullptr && !AnsiToUtf16(name, wanted)) return kFileNotFound;
    for (const HiveValue& value : *values) {
      if (!SameRegistryName(value.name, wanted)) continue;
      const std::string bytes = IsStringType(value.type) ? Utf16ToAnsi(value.data) : value.data;
      if (type != nullptr) *type = value.type;
      if (size == nullptr) return kSuccess;
      const uint32_t needed = static_cast<uint32_t>(bytes.size());
      if (data != nullptr && needed > *size) {
        *size = needed;
        return kMoreData;
      }
      if (data != nullptr && needed > 0) std::memcpy(data, bytes.data(), needed);
      *size = needed;
      return kSuccess;
    }
    return kFileNotFound;
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
}

void CloseRegistryKey(RegistryHandle key) {
  if (key != nullptr && key != CurrentUserKey()) delete static_cast<OpenKey*>(key);
}

// ---- Module file name

namespace {

// A module as first named: its base address, the name the loader knows it by, and its
// absolute file name in UTF-8 as it was then. The loader keeps a library loaded by a
// relative name under that relative name; made absolute later, it would follow the
// host into whatever folder it has moved to since.
struct NamedModule {
  const void* base;
  std::string loaderName;
  std::string path;  // empty when the name could not be made absolute
};

// The modules named so far, for the life of the module that holds this code. Made on
// first use, because the library names itself from a load-time constructor, which may
// run before the static objects of this file are made.
std::mutex& NamedModulesLock() {
  static std::mutex lock;
  return lock;
}

std::vector<NamedModule>& NamedModules() {
  static std::vector<NamedModule> modules;
  return modules;
}

// The module's file name in UTF-8, made absolute; empty when the loader does not know it.
std::string AbsoluteModulePath(const char* loaderName) {
  std::string name = loaderName;
  if (name.find('/') == std::string::npos) {
    // The main program is named as it was started; the kernel knows its file.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof self) return {};
    name.assign(self, static_cast<size_t>(n));
  } else if (name[0] != '/') {
    char directory[4096];
    if (getcwd(directory, sizeof directory) == nullptr) return {};
    name = std::string(directory) + "/" + name;
  }
  return name;
}

}  // namespace

ModuleHandle ModuleContaining(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr || info.dli_fname == nullptr)
    return nullptr;
  try {
    const std::lock_guard<std::mutex> hold(NamedModulesLock());
    std::vector<NamedModule>& modules = NamedModules();
    for (NamedModule& module : modules) {
      if (module.base != info.dli_fbase) continue;
      // Another module at the address of one since unloaded is named afresh.
      if (module.loaderName != info.dli_fname)
        module = NamedModule{info.dli_fbase, info.dli_fname, AbsoluteModulePath(info.dli_fname)};
      return info.dli_fbase;
    }
    modules.push_back(NamedModule{info.dli_fbase, info.dli_fname, AbsoluteModulePath(info.dli_fname)});
    return info.dli_fbase;
  } catch (const std::exception&) {
    return nullptr;  // out of memory, or no lock to be had: a module without a name
  }
}

namespace {

// The absolute name recorded for `module`; empty when it was never named.
std::string ModulePath(ModuleHandle module) {
  const std::lock_guard<std::mutex> hold(NamedModulesLock());
  for (const NamedModule& named : NamedModules())
    if (named.base == module) return named.path;
  return {};
}

}  // namespace

uint32_t ModuleFileName(ModuleHandle module, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0 || module == nullptr) return 0;
  try {
    const std::string name = ModulePath(module);
    if (name.empty()) return 0;
    // The file system speaks UTF-8; the "A" name is in the ANSI code page. A name that
    // the code page cannot spell names no file, so it is a failure.
    Converter converter(IconvName(AnsiCodePage()), "UTF-8");
    if (!converter.valid()) return 0;
    std::string ansi(name.size(), '\0');
    const char* in = name.data();
    size_t inLeft = name.size();
    char* out = &ansi[0];
    size_t outLeft = ansi.size();
    if (!converter.convert(&in, &inLeft, &out, &outLeft)) return 0;
    ansi.resize(ansi.size() - outLeft);
    if (ansi.size() >= capacity) {
      std::memcpy(buffer, ansi.data(), capacity - 1);
      buffer[capacity - 1] = '\0';
      return capacity;
    }
    std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
    return static_cast<uint32_t>(ansi.size());
  } catch (const std::exception&) {
    return 0;  // out of memory, or no lock to be had
  }
}

char PathSeparator() { return '/'; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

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
std::atomic<uint32_t> contextsAcquired{0};
constexpr CryptoContext kNettleContext = 1;  // Nettle needs no context; any nonzero token
constexpr uint32_t kDerivedKeyBytes = 16;    // RC4 takes the first 128 bits of the digest
}  // namespace

bool AcquireCryptoContext(CryptoContext* context) {
  if (!cryptoServiceAvailable.load()) return false;
  *context = kNettleContext;
  ++contextsAcquired;
  return true;
}

void SetCryptoServiceAvailable(bool available) { cryptoServiceAvailable.store(available); }

uint32_t CryptoContextsAcquired() { return contextsAcquired.load(); }

bool Sha1(CryptoContext context, const void* data, uint32_t length, unsigned char digest[20]) {
  if (context == 0 || !cryptoServiceAvailable.load()) return false;
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, length, static_cast<const uint8_t*>(data));
  sha1_digest(&ctx, SHA1_DIGEST_SIZE, digest);
  return true;
}

bool Rc4Keystream(CryptoContext context, const unsigned char* key, uint32_t keyLength,
                  unsigned char* stream, uint32_t streamLength) {
  if (context == 0 || !cryptoServiceAvailable.load() || keyLength < ARCFOUR_MIN_KEY_SIZE ||
      keyLength > ARCFOUR_MAX_KEY_SIZE)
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

// ---- New files that appear whole

namespace {

bool WriteWhole(int fd, const void* bytes, size_t size) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<size_t>(n);
  }
  return fsync(fd) == 0;
}

}  // namespace

// The file is made with O_TMPFILE, which has no name until linkat gives it one. Where
// the file system cannot make such a file, a hidden temporary name beside the target
// stands in, linked to the target's name at the end and then removed.
NewFileResult WriteNewFile(const char* target, const void* bytes, size_t size) {
  const std::string name = target;
  const size_t slash = name.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  bool named = false;
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // snprintf rather than std::to_string, whose digit table is a unique symbol that
    // would keep a module of this code from ever being unloaded.
    char opened[32];
    std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
    named = WriteWhole(fd, bytes, size) &&
            linkat(AT_FDCWD, opened, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
  } else {
    std::string temporary = name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".XXXXXX";
    fd = mkstemp(&temporary[0]);
    if (fd < 0) return NewFileResult::kFailed;
    named = fchmod(fd, 0644) == 0 && WriteWhole(fd, bytes, size) &&
            link(temporary.c_str(), target) == 0;
    unlink(temporary.c_str());
  }
  const int error = errno;
  close(fd);
  return named ? NewFileResult::kWritten
         : error == EEXIST ? NewFileResult::kExists : NewFileResult::kFailed;
}

}  // namespace platform
