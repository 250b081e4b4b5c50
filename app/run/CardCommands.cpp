/*
 * Turns a reply block into a status digit, or nothing when it is not a lone status byte.
 */
#include "run/CardCommands.h"

#include <algorithm>
#include <cstring>

std::optional<int> StatusDigit(unsigned char Status) {
  switch (Status) {
    case 0x21: return 3;
    case 0x20: return 2;
    case 0x1F: return 1;
    case 0x1E: return 0;
    default: return std::nullopt;
  }
}

std::optional<int> StatusOfReply(const void* Buffer, std::size_t BufferLength) {
  const auto* bytes = static_cast<const char*>(Buffer);
  // 21 00 has length 1 and gives 3; 21 20 or a leading 0 gives nothing.
  if (::strnlen(bytes, std::min<std::size_t>(BufferLength, 255)) != 1) return std::nullopt;
  return StatusDigit(static_cast<unsigned char>(bytes[0]));
}
