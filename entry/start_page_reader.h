// Reads the current user's start page out of the registry into a counted text value.
// RegistryKey holds one registry handle and closes it; CountedString is the text in
// which the start page travels through a check: a reference-counted value whose copies
// share one representation until one of them writes (copy on write).
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace entry {

// ANSI text of the user's code page, shared between copies. Every empty value refers to
// one process-wide empty representation that is never written or freed. The count of a
// shared representation changes atomically, so copies may live on different threads;
// one value is used by one thread at a time. Nothing here throws: where no memory can be
// had, the value is left empty (assign, makeLower) or unchanged (writableBuffer).
class CountedString {
 public:
  CountedString() noexcept;
  CountedString(const CountedString& other) noexcept;  // shares the representation
  CountedString& operator=(const CountedString& other) noexcept;
  ~CountedString();

  // Holds a copy of the zero-terminated `text`; reuses its own representation when it
  // is private and has room. Empty when no memory can be had.
  void assign(const char* text) noexcept;

  bool isEmpty() const noexcept { return representation_->length == 0; }

  // The zero-terminated characters; valid until the value next changes.
  const char* chars() const noexcept { return representation_->characters; }

  // Un-shares the value and lower-cases it in place by the ANSI code page (CharLowerA).
  // A private value is changed where it is; empty when a copy finds no memory.
  void makeLower() noexcept;

  // The value's own characters, copied first when they are shared; null, with the value
  // unchanged, when no memory can be had. Valid until the value next changes.
  char* writableBuffer() noexcept;

 private:
  struct Representation {
    volatile int32_t count;  // -1 for the shared empty representation
    int32_t length;
    int32_t capacity;
    char characters[1];  // capacity + 1 bytes in fact
  };

  static Representation* allocate(int32_t length) noexcept;
  bool isShared() const noexcept;
  void release() noexcept;

  Representation* representation_;
  static Representation emptyRepresentation_;
};

// Holds one registry handle: the root it was made with, or the subkey it opened.
// Closing or destroying it closes the handle. Reads only.
class RegistryKey {
 public:
  explicit RegistryKey(platform::RegistryHandle root) noexcept : handle_(root) {}
  virtual ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens `subkey` below the held key for reading and holds it instead; the handle held
  // before is closed. False, with the held key unchanged, when it does not open.
  bool open(const char* subkey) noexcept;

  // Reads value `name` as text of at most kValueCapacity - 1 bytes into `target`. False,
  // with `target` unchanged, when the value is missing, unreadable or longer; a value
  // whose bytes hold no terminator is taken as those bytes. The type is not examined.
  bool queryValue(const char* name, CountedString& target) noexcept;

  void close() noexcept;

  static constexpr uint32_t kValueCapacity = 200;  // bytes, terminator included

 private:
  platform::RegistryHandle handle_;
};

}  // namespace entry
