#pragma once
// A fuzzer's input read as a stream and the places where the reads that
// deliver it end: the first byte says how many cuts (0 to 7), two bytes
// each follow, the rest is the stream. Decoders must give the same result
// wherever the reads end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Hands stream to decode in reads that end at the cuts, each in and out of
// a buffer of exactly its size, so that ASan sees a byte read or written
// past it. decode(in, count, out) returns how many bytes it put out; what
// all reads put out is returned, in order.
template <class TDecode>
std::vector<std::uint8_t> InReads(const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& cuts,
                                  TDecode decode) {
  std::vector<std::uint8_t> decoded;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::size_t count = to - from;
    auto in = std::make_unique<std::uint8_t[]>(count);
    auto out = std::make_unique<std::uint8_t[]>(count);
    if (count) std::memcpy(in.get(), stream.data() + from, count);
    std::size_t n = decode(in.get(), count, out.get());
    decoded.insert(decoded.end(), out.get(), out.get() + std::min(n, count));
    from = to;
  }
  return decoded;
}

}  // namespace fuzz
