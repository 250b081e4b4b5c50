#include "Block.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelcomm {

void* LocalAlloc(std::size_t size) {
  void* p = std::calloc(size == 0 ? 1 : size, 1);
  if (!p) errno = ENOMEM;
  return p;
}

void LocalFree(void* block) { std::free(block); }

void* AllocDataBlock(const void* data, std::size_t count) {
  void* block = LocalAlloc(count + 1);
  if (block && count) std::memcpy(block, data, count);
  return block;
}

}  // namespace pelcomm
