#include "Block.h"

#include <cstdlib>
#include <cstring>

namespace pelcomm {

void* LocalAlloc(std::size_t size) {
  return std::calloc(size == 0 ? 1 : size, 1);
}

void LocalFree(void* block) { std::free(block); }

// Every byte is written, so the block is as zero-filled as LocalAlloc's
// without clearing it first.
void* AllocDataBlock(const void* data, std::size_t count) {
  auto* block = static_cast<unsigned char*>(std::malloc(count + 1));
  if (!block) return nullptr;
  if (count) std::memcpy(block, data, count);
  block[count] = 0;
  return block;
}

}  // namespace pelcomm
