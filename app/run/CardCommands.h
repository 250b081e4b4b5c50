#pragma once
// The reader's dialogue as both faces of the program speak it: the two
// commands, and which replies are a status.
#include <cstddef>
#include <optional>

// The reader's commands, as stored with the form.
inline constexpr unsigned char CheckCardCommand[] = {0x02, 0x2D, 0x03};
inline constexpr unsigned char ReadCardCommand[] = {0x02, 0x34, 0x00, 0x1C, 0x03};

// The digit a status byte stands for (21 -> 3, 20 -> 2, 1F -> 1, 1E -> 0),
// or nothing for any other byte.
std::optional<int> StatusDigit(unsigned char Status);

// A block is a status reply when what the memo would show of it (up to the
// first 0, at most 255 bytes) is one status byte. Buffer has a 0 after its
// BufferLength bytes, as the component delivers it, or is read only that far.
std::optional<int> StatusOfReply(const void* Buffer, std::size_t BufferLength);
