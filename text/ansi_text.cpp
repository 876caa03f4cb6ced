// ANSI text of the user's code page turned into UTF-8 for the SQL engine's file names.
// Only a byte that the code page names a lead byte starts a two-byte character: in a
// single-byte code page every byte is a character of its own, and pairing them would
// mangle the path or slip a zero unit into it, which would cut the name short.
#include "text/ansi_text.h"

#include "platform/platform.h"

namespace text {

bool AnsiToUtf8(const char* text, size_t length, std::string& utf8) {
  utf8.clear();
  utf8.reserve(length + length / 2);
  size_t position = 0;
  while (position < length) {
    const unsigned char byte = static_cast<unsigned char>(text[position]);
    if (byte != 0 && byte < 0x80) {
      utf8 += static_cast<char>(byte);
      ++position;
      continue;
    }
    int width = 1;
    if (platform::IsLeadByte(byte)) {
      if (position + 1 >= length) return false;  // a lead byte without its trail byte
      width = 2;
    }
    const uint16_t unit = AnsiPairToUnit(text + position, width);
    if (unit == 0) return false;
    char bytes[3];
    utf8.append(bytes, UnitToUtf8(unit, bytes));
    position += static_cast<size_t>(width);
  }
  return true;
}

uint16_t AnsiPairToUnit(const char* pair, int length) {
  uint16_t unit = 0;
  return platform::AnsiToUnits(pair, length, &unit, 1) == 1 ? unit : 0;
}

size_t UnitToUtf8(uint16_t unit, char* out) {
  if (unit >= 0x0800) {
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
  }
  if (unit >= 0x0080) {
    out[0] = static_cast<char>(0xC0 | (unit >> 6));
    out[1] = static_cast<char>(0x80 | (unit & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(unit);
  return 1;
}

}  // namespace text
