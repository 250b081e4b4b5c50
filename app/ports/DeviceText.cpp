/*
 * Turns a name's raw bytes into printable UTF-8 and back without loss. DeviceText copies whole
 * characters or escapes their bytes one by one, DeviceJson quotes that result, and DeviceBytes
 * undoes the escapes. A backslash in the name is itself escaped, so each one in the output starts
 * an escape and the round trip holds.
 */
#include "DeviceText.h"

namespace ports {

namespace {

const char Digits[] = "0123456789abcdef";

void Escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += Digits[b >> 4];
  out += Digits[b & 0x0F];
}

// The length of the valid UTF-8 sequence at s[i] (no overlong form, no
// surrogate, nothing above U+10FFFF), or 0.
std::size_t SequenceAt(std::string_view s, std::size_t i, char32_t& code) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  std::size_t n = 0;
  char32_t least = 0;
  // C0, C1 and F5 to FF start no valid sequence. For C3 A9, code starts as 3 and ends as 3 << 6 |
  // 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) n = 2, code = lead & 0x1F, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3, code = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4, code = lead & 0x07, least = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at(i + k) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DeviceText(std::string_view Name) {
  std::string out;
  out.reserve(Name.size());
  for (std::size_t i = 0; i < Name.size();) {
    const unsigned char b = static_cast<unsigned char>(Name[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F || b == '\\')
        Escape(out, b);
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t n = SequenceAt(Name, i, code);
    const bool control = code < 0xA0 || code == 0x2028 || code == 0x2029;
    // A valid control is escaped whole (C2 85 becomes \xc2\x85); an invalid sequence gives up one
    // byte, so a good character right after a stray lead byte is still found.
    if (n == 0 || control) {
      for (std::size_t k = 0; k < (n ? n : 1); ++k) Escape(out, static_cast<unsigned char>(Name[i + k]));
      i += n ? n : 1;
      continue;
    }
    out.append(Name.substr(i, n));
    i += n;
  }
  return out;
}

std::string DeviceJson(std::string_view Name) {
  // What DeviceText leaves needs no escape but the quote and the backslash.
  std::string json = "\"";
  for (const char c : DeviceText(Name)) {
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  return json + "\"";
}

std::string DeviceBytes(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    // All four characters must be there: a cut or malformed escape is copied as it stands. The
    // loop's own step adds the fourth to i += 3.
    if (Text[i] == '\\' && i + 3 < Text.size() && Text[i + 1] == 'x') {
      const int high = HexValue(Text[i + 2]), low = HexValue(Text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high << 4 | low);
        i += 3;
        continue;
      }
    }
    out += Text[i];
  }
  return out;
}

}  // namespace ports
