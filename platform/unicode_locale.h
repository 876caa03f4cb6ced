// The C library's Unicode character tables (C.UTF-8), whatever locale the process has
// set, for case mapping in the POSIX stand-in. Made once per loaded copy of the library
// and freed when that copy is unloaded.
#pragma once

#include <locale.h>

namespace platform {

class UnicodeLocale {
 public:
  UnicodeLocale() : handle_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~UnicodeLocale() {
    if (handle_ != static_cast<locale_t>(0)) freelocale(handle_);
  }
  UnicodeLocale(const UnicodeLocale&) = delete;
  UnicodeLocale& operator=(const UnicodeLocale&) = delete;

  // Zero when the tables are not installed; callers then map ASCII only.
  locale_t handle() const { return handle_; }

 private:
  locale_t handle_;
};

// The tables of this copy of the library. Defined out of line: a static inside an inline
// function becomes a process-unique symbol, which keeps the library from ever unloading.
locale_t UnicodeCharacters();

}  // namespace platform
