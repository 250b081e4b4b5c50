#pragma once
// Blocks handed between threads: zero-filled, released by whoever receives
// the message that carries them (the platform's LocalAlloc / LocalFree).
#include <cstddef>

namespace pelcomm {

void* LocalAlloc(std::size_t size);  // nullptr when out of memory
void LocalFree(void* block);

// Data block: Count bytes copied, then one 0 byte.
void* AllocDataBlock(const void* data, std::size_t count);

// Releases a block taken off a queue when its holder's scope ends, however
// it ends: a throw out of a handler, or a worker unwound by a failed
// allocation, frees it all the same.
struct TBlockRelease {
  void* Block;
  explicit TBlockRelease(void* block) : Block(block) {}
  TBlockRelease(const TBlockRelease&) = delete;
  TBlockRelease& operator=(const TBlockRelease&) = delete;
  ~TBlockRelease() { LocalFree(Block); }
};

}  // namespace pelcomm
