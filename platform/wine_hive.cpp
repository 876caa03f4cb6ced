// Reads one key out of a Wine-format registry hive. Only the lines of the wanted key
// are decoded; every other line is looked at just far enough to know that it is not
// a section line of that key.
#include "platform/wine_hive.h"

#include "platform/platform.h"
#include "platform/unicode_locale.h"

#include <locale.h>
#include <wctype.h>

namespace platform {

namespace {

constexpr size_t kNone = std::string_view::npos;

char16_t FoldCase(char16_t unit) {
  if (unit < 0x80) return (unit >= 'a' && unit <= 'z') ? static_cast<char16_t>(unit - 0x20) : unit;
  const locale_t unicode = UnicodeCharacters();
  if (unicode == static_cast<locale_t>(0)) return unit;
  const wint_t upper = towupper_l(unit, unicode);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next line of `text` from `offset`, without its line end; moves `offset` past it.
std::string_view NextLine(std::string_view text, size_t& offset) {
  const size_t start = offset;
  size_t end = text.find('\n', start);
  if (end == kNone) end = text.size();
  offset = end < text.size() ? end + 1 : end;
  std::string_view line = text.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void AppendUnit(std::u16string& out, uint32_t codePoint) {
  if (codePoint >= 0x10000) {
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  } else {
    out += static_cast<char16_t>(codePoint);
  }
}

// One character of UTF-8 at `pos`; a byte that starts no valid sequence stands for itself.
void AppendUtf8Character(std::string_view line, size_t& pos, std::u16string& out) {
  const unsigned char lead = static_cast<unsigned char>(line[pos]);
  size_t extra = 0;
  uint32_t codePoint = lead;
  if (lead >= 0xF0 && lead <= 0xF4) { extra = 3; codePoint = lead & 0x07; }
  else if (lead >= 0xE0) { extra = 2; codePoint = lead & 0x0F; }
  else if (lead >= 0xC2 && lead <= 0xDF) { extra = 1; codePoint = lead & 0x1F; }
  bool valid = extra > 0;
  for (size_t i = 1; valid && i <= extra; ++i) {
    if (pos + i >= line.size()) { valid = false; break; }
    const unsigned char next = static_cast<unsigned char>(line[pos + i]);
    if ((next & 0xC0) != 0x80) valid = false;
    else codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (!valid) {
    out += static_cast<char16_t>(lead);
    ++pos;
    return;
  }
  AppendUnit(out, codePoint);
  pos += extra + 1;
}

// Decodes escaped text from `pos` up to the unescaped character `end`. Returns the
// position behind `end`, or kNone when the line ends first.
size_t ParseEscaped(std::string_view line, size_t pos, char end, std::u16string& out) {
  while (pos < line.size() && line[pos] != end) {
    if (line[pos] != '\\') {
      AppendUtf8Character(line, pos, out);
      continue;
    }
    if (++pos == line.size()) return kNone;
    const char c = line[pos++];
    switch (c) {
      case 'a': out += u'\a'; break;
      case 'b': out += u'\b'; break;
      case 'e': out += char16_t{0x1B}; break;
      case 'f': out += u'\f'; break;
      case 'n': out += u'\n'; break;
      case 'r': out += u'\r'; break;
      case 't': out += u'\t'; break;
      case 'v': out += u'\v'; break;
      case 'x': {
        if (pos == line.size() || HexValue(line[pos]) < 0) {
          out += u'x';
          break;
        }
        uint32_t unit = 0;
        for (int i = 0; i < 4 && pos < line.size() && HexValue(line[pos]) >= 0; ++i)
          unit = unit * 16 + static_cast<uint32_t>(HexValue(line[pos++]));
        out += static_cast<char16_t>(unit);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          uint32_t unit = static_cast<uint32_t>(c - '0');
          for (int i = 0; i < 2 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++i)
            unit = unit * 8 + static_cast<uint32_t>(line[pos++] - '0');
          out += static_cast<char16_t>(unit);
        } else {
          out += static_cast<char16_t>(static_cast<unsigned char>(c));  // \\ \" \[ \] and the rest
        }
    }
  }
  return pos < line.size() ? pos + 1 : kNone;
}

bool StartsWith(std::string_view text, size_t pos, std::string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

// A hex number from `pos` up to `end`; false when it is empty or holds other characters.
bool ParseHexNumber(std::string_view line, size_t& pos, char end, uint32_t& value) {
  value = 0;
  const size_t start = pos;
  while (pos < line.size() && HexValue(line[pos]) >= 0 && pos - start < 8)
    value = value * 16 + static_cast<uint32_t>(HexValue(line[pos++]));
  if (pos == start) return false;
  if (end == '\0') return pos == line.size();
  return pos < line.size() && line[pos++] == end;
}

void AppendUtf16(std::string& data, const std::u16string& units) {
  for (char16_t unit : units) {
    data += static_cast<char>(unit & 0xFF);
    data += static_cast<char>(unit >> 8);
  }
}

// A byte list "01,02,\" that may continue over the following lines of `text`.
bool ParseHexBytes(std::string_view text, size_t& offset, std::string_view line, size_t pos,
                   std::string& data) {
  for (;;) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos == line.size()) return true;
    if (line[pos] == '\\') {
      if (line.find_first_not_of(" \t", pos + 1) != kNone || offset >= text.size()) return false;
      line = NextLine(text, offset);
      pos = 0;
      continue;
    }
    const int high = HexValue(line[pos]);
    if (high < 0) return false;
    int value = high;
    if (++pos < line.size() && HexValue(line[pos]) >= 0) value = value * 16 + HexValue(line[pos++]);
    data += static_cast<char>(value);
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos < line.size() && line[pos] == ',') ++pos;
    else if (pos < line.size() && line[pos] != '\\') return false;
  }
}

// A value line of the wanted key. False for a line that is no well-formed value.
bool ParseValue(std::string_view text, size_t& offset, std::string_view line, HiveValue& value) {
  size_t pos = 0;
  value.name.clear();
  value.data.clear();
  if (StartsWith(line, 0, "@=")) {
    pos = 2;
  } else {
    pos = ParseEscaped(line, 1, '"', value.name);
    if (pos == kNone || pos >= line.size() || line[pos] != '=') return false;
    ++pos;
  }
  if (StartsWith(line, pos, "\"") || StartsWith(line, pos, "str(")) {
    value.type = kRegSz;
    if (line[pos] == 's') {
      pos += 4;
      if (!ParseHexNumber(line, pos, ')', value.type) || !StartsWith(line, pos, ":\"")) return false;
      ++pos;
    }
    std::u16string units;
    pos = ParseEscaped(line, pos + 1, '"', units);
    if (pos == kNone) return false;
    units += u'\0';  // stored with its terminator
    AppendUtf16(value.data, units);
    return true;
  }
  if (StartsWith(line, pos, "dword:")) {
    pos += 6;
    uint32_t number = 0;
    if (!ParseHexNumber(line, pos, '\0', number)) return false;
    value.type = kRegDword;
    for (int i = 0; i < 4; ++i) value.data += static_cast<char>((number >> (8 * i)) & 0xFF);
    return true;
  }
  if (StartsWith(line, pos, "hex:")) {
    value.type = kRegBinary;
    return ParseHexBytes(text, offset, line, pos + 4, value.data);
  }
  if (StartsWith(line, pos, "hex(")) {
    pos += 4;
    if (!ParseHexNumber(line, pos, ')', value.type) || !StartsWith(line, pos, ":")) return false;
    return ParseHexBytes(text, offset, line, pos + 1, value.data);
  }
  return false;
}

// Whether `key` is `path` itself (1), a key below it (2), or neither (0).
int Relation(std::u16string_view key, std::u16string_view path) {
  if (key.size() < path.size() || !SameRegistryName(key.substr(0, path.size()), path)) return 0;
  if (key.size() == path.size()) return 1;
  return (path.empty() || key[path.size()] == u'\\') ? 2 : 0;
}

}  // namespace

bool SameRegistryName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

bool ReadHiveKey(std::string_view hiveText, std::u16string_view path,
                 std::vector<HiveValue>& values) {
  values.clear();
  bool found = path.empty();
  bool inKey = false;
  size_t offset = 0;
  while (offset < hiveText.size()) {
    const std::string_view line = NextLine(hiveText, offset);
    if (line.empty()) continue;
    if (line[0] == '[') {
      if (inKey) break;  // the key's section is over
      std::u16string key;
      if (ParseEscaped(line, 1, ']', key) == kNone) continue;
      const int relation = Relation(key, path);
      if (relation != 0) found = true;
      inKey = relation == 1;
      continue;
    }
    if (!inKey || (line[0] != '"' && line[0] != '@')) continue;
    HiveValue value;
    if (ParseValue(hiveText, offset, line, value)) values.push_back(std::move(value));
  }
  return found;
}

}  // namespace platform
