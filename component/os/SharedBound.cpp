#include "SharedBound.h"

#include <algorithm>
#include <new>

namespace pelcomm::os {

void TSharedBound::Added(std::size_t bytes) {
  std::lock_guard<std::mutex> g(Lock);
  Total += bytes;
  if (Total >= Bound) OverFlag.store(true, std::memory_order_relaxed);
}

void TSharedBound::Taken(std::size_t bytes) {
  std::lock_guard<std::mutex> g(Lock);
  Total -= std::min(bytes, Total);
  if (Total < Bound) OverFlag.store(false, std::memory_order_relaxed);
  if (Total >= Bound / 2 || Waiting.empty()) return;
  // Set is a write to an eventfd: it never waits and takes no lock of ours.
  for (TEvent* room : Waiting) room->Set();
  Waiting.clear();
}

bool TSharedBound::WaitIfOver(TEvent& room) {
  std::lock_guard<std::mutex> g(Lock);
  if (Total < Bound) return false;
  if (std::find(Waiting.begin(), Waiting.end(), &room) == Waiting.end()) {
    // Out of memory, the poster does not hold back this once; its own
    // queue's bound still holds.
    try {
      Waiting.push_back(&room);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

void TSharedBound::Forget(TEvent& room) {
  std::lock_guard<std::mutex> g(Lock);
  std::erase(Waiting, &room);
}

std::size_t TSharedBound::Bytes() {
  std::lock_guard<std::mutex> g(Lock);
  return Total;
}

}  // namespace pelcomm::os
