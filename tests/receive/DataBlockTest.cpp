// Data blocks as the receive worker hands them over: the bytes and a 0 at
// every size, whole when blocks are taken on some threads and freed on
// another, as the workers and the GUI thread do with them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Block.h"
#include "PelCommTypes.h"

using namespace pelcomm;

namespace {

std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

bool Holds(const void* block, const std::vector<std::uint8_t>& data) {
  auto* b = static_cast<const std::uint8_t*>(block);
  return (data.empty() || std::memcmp(b, data.data(), data.size()) == 0) && b[data.size()] == 0;
}

}  // namespace

// A block reused after a longer one still ends with its 0, and blocks of
// any size, up to and past a full read, keep what was put in.
TEST(DataBlocks, HoldTheBytesAndAZeroAtEverySize) {
  const std::size_t sizes[] = {0, 1, 5, ReadBufferSize - 1, ReadBufferSize, ReadBufferSize + 1, 5000, 1};
  for (int pass = 0; pass < 3; ++pass)
    for (std::size_t n : sizes) {
      SCOPED_TRACE(n);
      std::vector<std::uint8_t> data = Bytes(n, static_cast<std::uint8_t>(n + pass));
      void* block = AllocDataBlock(data.data(), n);
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(Holds(block, data));
      LocalFree(block);
    }
  void* text = LocalAlloc(256);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(256, 0),
            std::vector<std::uint8_t>(static_cast<std::uint8_t*>(text), static_cast<std::uint8_t*>(text) + 256));
  LocalFree(text);
  LocalFree(nullptr);
}

// Several workers take blocks while one thread frees them, the way
// sixteen ports hand blocks to one GUI thread: every block arrives with its
// own bytes, however often the same memory comes round again.
TEST(DataBlocks, FreedOnAnotherThreadComeBackWhole) {
  constexpr int Workers = 4, PerWorker = 5000;
  std::mutex lock;
  std::condition_variable ready;
  struct TSent {
    void* Block;
    int Worker, Index;
  };
  std::deque<TSent> queue;
  std::vector<std::thread> workers;
  for (int w = 0; w < Workers; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < PerWorker; ++i) {
        std::size_t n = i % 3 == 0 ? ReadBufferSize : static_cast<std::size_t>(i % ReadBufferSize);
        std::vector<std::uint8_t> data = Bytes(n, static_cast<std::uint8_t>(w * 31 + i));
        void* block = AllocDataBlock(data.data(), n);
        ASSERT_NE(block, nullptr);
        std::lock_guard<std::mutex> g(lock);
        queue.push_back({block, w, i});
        ready.notify_one();
      }
    });
  int wrong = 0;
  for (int taken = 0; taken < Workers * PerWorker; ++taken) {
    std::unique_lock<std::mutex> g(lock);
    ready.wait(g, [&] { return !queue.empty(); });
    TSent s = queue.front();
    queue.pop_front();
    g.unlock();
    std::size_t n = s.Index % 3 == 0 ? ReadBufferSize : static_cast<std::size_t>(s.Index % ReadBufferSize);
    if (!Holds(s.Block, Bytes(n, static_cast<std::uint8_t>(s.Worker * 31 + s.Index)))) ++wrong;
    LocalFree(s.Block);
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong, 0);
}
