/*
 * Converts between bytes and hex text; the parser rejects the whole input at the first bad token,
 * and it can read back what the formatter writes.
 */
#include "Hex.h"

namespace cardsim {

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    // A bare "0x" is too short to be stripped and fails below on the x; "0x2D" becomes "2D".
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    // Digits run together, such as "022D", are refused, not split.
    if (token.empty() || token.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : token) {
      int d = Digit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
    i = end;
  }
  // Empty or separator-only text fails too, so a returned vector is never empty.
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    // No space before the first byte, so none trails.
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace cardsim
