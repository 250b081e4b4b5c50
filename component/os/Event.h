#pragma once
// A manual-reset event: once set, every wait sees it until it is reset.
#include <memory>

namespace pelcomm::os {

class TEvent {
 public:
  // nullptr (errno set) when the system has no event to give.
  static std::unique_ptr<TEvent> Create(bool signalled);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;  // a wait of zero time
  int Fd() const { return Fd_; }  // readable while set

 private:
  explicit TEvent(int fd) : Fd_(fd) {}
  int Fd_;
};

}  // namespace pelcomm::os
