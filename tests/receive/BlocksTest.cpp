// How bytes arriving on the line become blocks: a block ends when 2048 bytes
// are in or when the line has been quiet for 250 ms, never earlier.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PelCommTypes.h"
#include "PortFixture.h"
#include "PtyPair.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes that are no 0xFF, so the tty layer passes them without escaping.
std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (from + i) % 90);
  return s;
}

}  // namespace

// Each case: chunks written to the master with a pause between them, and
// the block sizes that must come out. The cases run side by side, each on
// a port of its own.
TEST(Blocks, EndOnAFullBufferOrAQuietLine) {
  struct TCase {
    const char* Name;
    std::vector<std::size_t> Chunks;
    std::chrono::milliseconds Gap;
    std::vector<std::size_t> Blocks;
  };
  const TCase cases[] = {
      {"five bytes, then silence", {5}, 0ms, {5}},
      {"3000 bytes at once", {3000}, 0ms, {2048, 952}},
      {"exactly one buffer", {2048}, 0ms, {2048}},
      {"single bytes 50 ms apart", {1, 1, 1, 1, 1}, 50ms, {5}},
      {"a slow trickle still fills a buffer", {700, 700, 700}, 150ms, {2048, 52}},
      {"a 200 ms gap does not end the block", {10, 10}, 200ms, {20}},
      {"a 300 ms gap does", {10, 10}, 300ms, {10, 10}},
  };
  constexpr std::size_t N = std::size(cases);
  TNoRealPorts noPorts;
  std::unique_ptr<TBinaryLine> lines[N];
  std::string sent[N];
  std::atomic<Clock::rep> lastWrite[N];
  for (std::size_t k = 0; k < N; ++k) {
    lines[k] = std::make_unique<TBinaryLine>();
    ASSERT_TRUE(lines[k]->Opened) << cases[k].Name;
    for (std::size_t n : cases[k].Chunks) sent[k] += Pattern(n, sent[k].size());
  }

  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < N; ++k)
    writers.emplace_back([&, k] {
      std::size_t at = 0;
      for (std::size_t i = 0; i < cases[k].Chunks.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(cases[k].Gap);
        lines[k]->Pty.Write(sent[k].data() + at, cases[k].Chunks[i]);
        at += cases[k].Chunks[i];
        lastWrite[k] = Clock::now().time_since_epoch().count();
      }
    });
  bool all = Await(
      [&] {
        for (std::size_t k = 0; k < N; ++k)
          if (lines[k]->Got.ByteCount < sent[k].size()) return false;
        return true;
      },
      10s);
  for (std::thread& w : writers) w.join();
  EXPECT_TRUE(all);

  std::size_t delivered[N];
  for (std::size_t k = 0; k < N; ++k) {
    const TCase& c = cases[k];
    const TReceived& got = lines[k]->Got;
    SCOPED_TRACE(c.Name);
    delivered[k] = got.Log.size();
    std::vector<std::size_t> sizes;
    for (const std::string& b : got.Blocks()) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.Blocks);
    EXPECT_EQ(got.AllBytes(), sent[k]);
    EXPECT_EQ(got.Unterminated, 0);
    // A block that ends for quiet ends no sooner than the interval after the
    // last byte. (A full last block may come sooner.)
    if (!got.Log.empty() && c.Blocks.back() < ReadBufferSize) {
      auto quiet = got.Log.back().At - Clock::time_point(Clock::duration(lastWrite[k].load()));
      EXPECT_GE(quiet, std::chrono::milliseconds(ReadIntervalTimeout - 10));
    }
  }
  Pump(300ms);  // and nothing follows the silence
  for (std::size_t k = 0; k < N; ++k) {
    EXPECT_EQ(lines[k]->Got.Log.size(), delivered[k]) << cases[k].Name;
    EXPECT_EQ(lines[k]->Got.Hangups, 0) << cases[k].Name;
  }
}

// Megabytes with random chunk sizes and random pauses, 0xFF bytes included:
// all of it arrives, in order, in blocks no bigger than the buffer.
TEST_F(TOpenPort, ALongRandomStreamArrivesWholeAndInOrder) {
  constexpr std::size_t Total = 2 << 20;
  std::mt19937 rng(20240611);
  std::string sent(Total, '\0');
  for (char& c : sent) c = static_cast<char>(rng() & 0xFF);

  std::thread writer([&] {
    std::mt19937 r(7);
    std::size_t at = 0;
    bool longGap = false;
    while (at < Total) {
      std::size_t n = std::min<std::size_t>(Total - at, 1 + r() % 16384);
      Pty.Write(sent.data() + at, n);
      at += n;
      unsigned dice = r() % 100;
      if (dice < 1 || (!longGap && at > Total / 2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(260 + r() % 40));  // ends a block
        longGap = true;
      } else if (dice < 6) {
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 60));
      }
    }
  });
  bool all = Await([&] { return Got.ByteCount >= Total; }, 60s);
  writer.join();
  ASSERT_TRUE(all) << "got " << Got.ByteCount << " of " << Total;

  std::string got = Got.AllBytes();
  ASSERT_EQ(got.size(), Total);
  auto [mine, theirs] = std::mismatch(got.begin(), got.end(), sent.begin());
  EXPECT_EQ(mine, got.end()) << "first difference at byte " << (mine - got.begin());
  std::size_t largest = 0;
  for (const std::string& b : Got.Blocks()) largest = std::max(largest, b.size());
  EXPECT_LE(largest, ReadBufferSize);
  EXPECT_EQ(largest, ReadBufferSize) << "a stream this long must fill buffers";
  EXPECT_EQ(Got.Unterminated, 0);
  EXPECT_EQ(Got.Hangups, 0);
}
