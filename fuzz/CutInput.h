#pragma once
// A fuzzer's input read as a stream and the places where the reads that
// deliver it end: the first byte says how many cuts (0 to 7), two bytes
// each follow, the rest is the stream. Decoders must give the same result
// wherever the reads end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

struct TCutInput {
  std::vector<std::uint8_t> Stream;
  std::vector<std::size_t> Cuts;  // sorted, each at most Stream.size()
};

// size must be at least 1.
inline TCutInput CutInput(const std::uint8_t* data, std::size_t size) {
  std::size_t cutCount = std::min<std::size_t>(data[0] & 7, (size - 1) / 2);
  TCutInput in{{data + 1 + 2 * cutCount, data + size}, {}};
  for (std::size_t i = 0; i < cutCount; ++i)
    in.Cuts.push_back((data[1 + 2 * i] | data[2 + 2 * i] << 8) % (in.Stream.size() + 1));
  std::sort(in.Cuts.begin(), in.Cuts.end());
  return in;
}

}  // namespace fuzz
