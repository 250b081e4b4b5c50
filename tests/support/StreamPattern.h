#pragma once
// A long stream whose every byte is known from its position, and a check
// that takes it piece by piece as it arrives.
#include <cstddef>
#include <cstdint>

namespace testsupport {

// Byte i of a stream: a hash of its position, so that every value turns up
// (the tty layer's marks and the flow-control bytes among them) and any
// lost, doubled or swapped byte shows as a mismatch where it happened.
inline std::uint8_t StreamByte(std::uint64_t i, std::uint64_t seed) {
  std::uint64_t z = (i / 8) * 0x9E3779B97F4A7C15ull + seed;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> (8 * (i % 8)));
}

// Checks a stream as it arrives, piece by piece.
struct TStreamCheck {
  explicit TStreamCheck(std::uint64_t seed) : Seed(seed) {}
  void Take(const std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++Count) {
      Sum += p[k];
      if (p[k] != StreamByte(Count, Seed) && FirstMismatch == UINT64_MAX) FirstMismatch = Count;
    }
  }
  std::uint64_t Seed;
  std::uint64_t Count = 0, Sum = 0, FirstMismatch = UINT64_MAX;
};

}  // namespace testsupport
