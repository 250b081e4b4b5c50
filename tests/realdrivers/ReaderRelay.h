#pragma once
// The virtual reader joined to the ACM function's tty, as a reader with a
// USB CDC interface on the far end of the gadget's node.
#include <atomic>
#include <string>
#include <thread>

namespace guest {

// Copies both ways between the reader's end (which it closes at the end)
// and the ACM function's tty. An unbind hangs that tty up; it is opened
// again at once, while the gadget is still off, so it is open when the
// host side comes back.
class TRejoiningRelay {
 public:
  TRejoiningRelay(int reader, std::string gadgetTty);
  ~TRejoiningRelay();
  TRejoiningRelay(const TRejoiningRelay&) = delete;
  TRejoiningRelay& operator=(const TRejoiningRelay&) = delete;

  bool Joined() const { return FirstOpen; }
  int Rejoins() const { return Rejoined.load(); }
  // Why the tty did not open again, once it did not.
  int RejoinError() const { return Error.load(); }

 private:
  void Run();
  static constexpr int MostRejoins = 8;

  int Reader;
  std::string Path;
  int Gadget;
  const bool FirstOpen;
  int Stop;
  std::atomic<int> Rejoined{0}, Error{0};
  std::thread Thread;
};

}  // namespace guest
