// The ANSI text conversions, in each code page the POSIX stand-in knows (the input's first
// byte chooses it): ANSI to UTF-8 for file names, ANSI to UTF-16 units, and the in-place
// lower-casing of the start page. Besides the sanitizers, two promises are checked: a
// converted name holds no zero byte (it would cut the path short), and lower-casing keeps
// the text's length (a zero byte would cut the start page, a longer text overrun it).
#include "platform/platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "text/ansi_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzsupport::SelectCodePage(data[0]);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  std::string utf8;
  if (text::AnsiToUtf8(text, length, utf8) && utf8.find('\0') != std::string::npos)
    Fail("AnsiToUtf8 accepted text that converts to a zero byte");

  std::vector<uint16_t> units(length + 1);
  platform::AnsiToUnits(text, static_cast<int>(length), units.data(), static_cast<int>(units.size()));
  for (size_t i = 0; i + 1 < length; i += 2) text::AnsiPairToUnit(text + i, 2);

  // The start page as the reader holds it: zero-terminated, no zero inside.
  std::vector<char> page(text, text + length);
  page.push_back('\0');
  const size_t before = std::strlen(page.data());
  platform::LowerAnsi(page.data());
  if (std::strlen(page.data()) != before) Fail("LowerAnsi changed the length of the text");
  return 0;
}
