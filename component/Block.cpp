#include "Block.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "PelCommTypes.h"

namespace pelcomm {

namespace {

// Every block carries this in front of it, so LocalFree knows where it
// came from. Its size keeps the block itself aligned as malloc's.
struct alignas(alignof(std::max_align_t)) THeader {
  bool Pooled;
};

// Blocks of a full read are taken for every read and freed on the GUI
// thread: kept in a pool instead of going back through malloc, which
// costs the arena's lock when the thread that frees is not the one that
// allocated. The thread that frees pushes without a lock; the takers move
// all that was given back to their own list at once, under a lock of
// theirs that the freeing thread never takes, so no block is ever popped
// from the shared list alone (no ABA).
constexpr std::size_t PooledSize = ReadBufferSize + 1;
// What the pool keeps at most: a few batches of blocks for each of a
// handful of busy ports; past that, blocks go back to the heap.
constexpr std::size_t PoolLimit = 256;

// The sanitizer sees each block's own allocation and release instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool Pooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Pooling = false;
#else
constexpr bool Pooling = true;
#endif
#else
constexpr bool Pooling = true;
#endif

struct TFreeBlock {
  TFreeBlock* Next;
};

std::atomic<TFreeBlock*> GivenBack{nullptr};
std::atomic<std::size_t> Kept{0};  // in GivenBack and in Taken
std::mutex TakeLock;
TFreeBlock* Taken = nullptr;  // under TakeLock

THeader* HeaderOf(void* block) { return static_cast<THeader*>(block) - 1; }

void* Plain(std::size_t size, bool zeroed) {
  std::size_t total = sizeof(THeader) + (size == 0 ? 1 : size);
  auto* h = static_cast<THeader*>(zeroed ? std::calloc(total, 1) : std::malloc(total));
  if (!h) return nullptr;
  h->Pooled = false;
  return h + 1;
}

THeader* TakePooled() {
  {
    std::lock_guard<std::mutex> g(TakeLock);
    if (!Taken) Taken = GivenBack.exchange(nullptr, std::memory_order_acquire);
    if (TFreeBlock* b = Taken) {
      Taken = b->Next;
      Kept.fetch_sub(1, std::memory_order_relaxed);
      return reinterpret_cast<THeader*>(b) - 1;
    }
  }
  auto* h = static_cast<THeader*>(std::malloc(sizeof(THeader) + PooledSize));
  if (!h) return nullptr;
  h->Pooled = true;
  return h;
}

}  // namespace

void* LocalAlloc(std::size_t size) { return Plain(size, true); }

void LocalFree(void* block) {
  if (!block) return;
  THeader* h = HeaderOf(block);
  if (!h->Pooled || Kept.load(std::memory_order_relaxed) >= PoolLimit) {
    std::free(h);
    return;
  }
  Kept.fetch_add(1, std::memory_order_relaxed);
  auto* b = static_cast<TFreeBlock*>(block);
  b->Next = GivenBack.load(std::memory_order_relaxed);
  while (!GivenBack.compare_exchange_weak(b->Next, b, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Every byte of the block is written, so it is as zero-filled as
// LocalAlloc's without clearing it first, pooled or not.
void* AllocDataBlock(const void* data, std::size_t count) {
  unsigned char* block;
  if (Pooling && count + 1 <= PooledSize) {
    THeader* h = TakePooled();
    if (!h) return nullptr;
    block = reinterpret_cast<unsigned char*>(h + 1);
  } else {
    block = static_cast<unsigned char*>(Plain(count + 1, false));
    if (!block) return nullptr;
  }
  if (count) std::memcpy(block, data, count);
  block[count] = 0;
  return block;
}

}  // namespace pelcomm
