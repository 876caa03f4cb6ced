// The start page's text value and the registry key it is read from.
#include "entry/start_page_reader.h"

#include <cstring>
#include <limits>
#include <new>

namespace entry {

// ---- CountedString

CountedString::Representation CountedString::emptyRepresentation_ = {-1, 0, 0, {0}};

// Starts on the shared empty representation, so a default value allocates nothing.
CountedString::CountedString() noexcept : representation_(&emptyRepresentation_) {}

CountedString::CountedString(const CountedString& other) noexcept
    : representation_(other.representation_) {
  // The empty representation is never counted, so its count stays at -1 and it always reads as
  // shared.
  if (representation_ != &emptyRepresentation_) platform::AtomicIncrement(&representation_->count);
}

CountedString& CountedString::operator=(const CountedString& other) noexcept {
  // Equal representations skip the whole step and leave the count as it is; this includes
  // self-assignment and two empty values.
  if (other.representation_ != representation_) {
    if (other.representation_ != &emptyRepresentation_)
      platform::AtomicIncrement(&other.representation_->count);
    release();
    representation_ = other.representation_;
  }
  return *this;
}

CountedString::~CountedString() { release(); }

// sizeof(Representation) already holds one character, so length 5 gets characters[0..5] with the
// terminator at [5]. Capacity equals length, with no spare room.
CountedString::Representation* CountedString::allocate(int32_t length) noexcept {
  void* memory =
      ::operator new(sizeof(Representation) + static_cast<size_t>(length), std::nothrow);
  if (memory == nullptr) return nullptr;
  Representation* representation = static_cast<Representation*>(memory);
  representation->count = 1;
  representation->length = length;
  representation->capacity = length;
  representation->characters[length] = '\0';
  return representation;
}

// The empty representation counts as shared: no value may write it.
bool CountedString::isShared() const noexcept { return representation_->count != 1; }

void CountedString::release() noexcept {
  // The release that brings the count to zero or below frees the block. Every path ends on the
  // empty representation, so the value never points at freed memory.
  if (representation_ != &emptyRepresentation_ &&
      platform::AtomicDecrement(&representation_->count) <= 0)
    ::operator delete(representation_);
  representation_ = &emptyRepresentation_;
}

void CountedString::assign(const char* text) noexcept {
  const size_t n = std::strlen(text);
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    release();  // no text this long is ever asked for
    return;
  }
  const int32_t length = static_cast<int32_t>(n);
  // A private block with room is reused: after "longer text" (capacity 11), "short" (5) is written
  // in place. A shared block, the empty one included, is let go.
  if (isShared() || representation_->capacity < length) {
    release();
    if (length == 0) return;
    Representation* fresh = allocate(length);
    if (fresh == nullptr) return;
    representation_ = fresh;
  }
  std::memcpy(representation_->characters, text, n);
  representation_->length = length;
  representation_->characters[length] = '\0';
}

void CountedString::makeLower() noexcept {
  if (isEmpty()) return;
  if (isShared()) {
    Representation* copy = allocate(representation_->length);
    if (copy != nullptr)
      std::memcpy(copy->characters, representation_->characters,
                  static_cast<size_t>(representation_->length) + 1);
    // Released only after the copy, since the copy reads these characters; when the copy fails the
    // value ends up empty.
    release();
    if (copy == nullptr) return;
    representation_ = copy;
  }
  platform::LowerAnsi(representation_->characters);
}

char* CountedString::writableBuffer() noexcept {
  if (isShared()) {
    Representation* copy = allocate(representation_->length);
    // On failure the shared representation is kept, so the value is unchanged.
    if (copy == nullptr) return nullptr;
    std::memcpy(copy->characters, representation_->characters,
                static_cast<size_t>(representation_->length) + 1);
    release();
    representation_ = copy;
  }
  return representation_->characters;
}

// ---- RegistryKey

RegistryKey::~RegistryKey() { close(); }

bool RegistryKey::open(const char* subkey) noexcept {
  platform::RegistryHandle opened = nullptr;
  // The subkey is opened relative to the held handle, so that handle must stay open until this
  // succeeds; on failure nothing is closed.
  if (platform::OpenRegistryKey(handle_, subkey, &opened) != platform::kSuccess) return false;
  close();  // the predefined root is left open by the platform
  handle_ = opened;
  return true;
}

bool RegistryKey::queryValue(const char* name, CountedString& target) noexcept {
  // One byte more than the value may have, for a terminator of our own.
  unsigned char area[kValueCapacity + 1];
  uint32_t type = 0;
  uint32_t size = kValueCapacity;
  // size starts at the area's 200 bytes. A value needing more fails, and a successful call that
  // reports more than that is refused too.
  if (platform::QueryRegistryValue(handle_, name, &type, area, &size) != platform::kSuccess ||
      size > kValueCapacity)
    return false;
  // A value holding a zero is taken by assign up to that zero; for "ab" in 2 bytes, area[2] is set
  // to zero.
  if (std::memchr(area, 0, size) == nullptr) {
    if (size == kValueCapacity) return false;  // no room left for the terminator
    area[size] = 0;
  }
  target.assign(reinterpret_cast<const char*>(area));
  return true;
}

void RegistryKey::close() noexcept {
  // Clearing the handle makes later reads fail until open succeeds again. The root given at
  // construction may reach this call, and the platform leaves it open.
  if (handle_ != nullptr) platform::CloseRegistryKey(handle_);
  handle_ = nullptr;
}

}  // namespace entry
