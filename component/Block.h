#pragma once
// Blocks handed between threads: zero-filled, released by whoever receives
// the message that carries them (the platform's LocalAlloc / LocalFree).
#include <cstddef>

namespace pelcomm {

void* LocalAlloc(std::size_t size);  // nullptr when out of memory
void LocalFree(void* block);

// Data block: Count bytes copied, then one 0 byte.
void* AllocDataBlock(const void* data, std::size_t count);

}  // namespace pelcomm
