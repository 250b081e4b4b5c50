#pragma once
// Hex byte lists as people type them on a command line: "02 2D 03".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cardsim {

// Whitespace- or comma-separated bytes of one or two hex digits each, an
// optional 0x in front; nullopt for anything else, an empty list included.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

// "02 2D 03": upper case, one space between bytes.
std::string ToHex(std::span<const std::uint8_t> bytes);

}  // namespace cardsim
