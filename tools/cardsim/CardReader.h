#pragma once
// A virtual card reader on a pseudo-terminal. The program under test opens
// the device side (DevicePath) like a serial port; the reader sits on the
// other side, frames what the program sends and answers with a status.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace cardsim {

inline constexpr std::uint8_t StartByte = 0x02;
inline const std::vector<std::uint8_t> CheckCardCommand{0x02, 0x2D, 0x03};
inline const std::vector<std::uint8_t> ReadCardCommand{0x02, 0x34, 0x00, 0x1C, 0x03};

// The four answers a real reader gives; the program shows them as 3, 2, 1, 0.
bool IsStatusByte(std::uint8_t b);

enum class EFrame { CheckCard, ReadCard, BareStart };
const char* FrameName(EFrame frame);

struct TReply {
  std::uint8_t Status = 0x21;       // one of IsStatusByte
  std::vector<std::uint8_t> Raw;    // when not empty, sent instead of Status
  bool Silent = false;              // see frames, never answer
  std::vector<std::uint8_t> Rest;   // when not empty, follows the first part after Gap
  std::chrono::milliseconds Gap{0};
  std::chrono::milliseconds Delay{20};  // from the end of a frame to the first part
};

// Misbehaviour on purpose, for soaks that must count it exactly. Commands
// are counted from 1 over the reader's life; when several faults fall on
// the same command, a drop goes before a garble before another status.
struct TFaults {
  std::chrono::milliseconds Jitter{0};  // each delay is Delay +- up to this, at random
  unsigned DropEvery = 0;               // every Nth command gets no reply
  unsigned GarbleEvery = 0;             // every Nth gets a reply without a status (3F)
  unsigned StatusEvery = 0;             // every Nth gets OtherStatus instead
  std::uint8_t OtherStatus = 0x1E;
  // After this long the reader's side closes: the host's line hangs up and
  // the device (and the link) is gone. With ReappearAfter it comes back
  // that long later, on a new pseudo-terminal the link then points to.
  std::optional<std::chrono::milliseconds> VanishAfter, ReappearAfter;
  bool Any() const { return Jitter.count() || DropEvery || GarbleEvery || StatusEvery || VanishAfter; }
};

// What the reader does with the Nth command (from 1) under Faults.
enum class EFault { None, Drop, Garble, OtherStatus };
EFault FaultFor(const TFaults& Faults, std::uint64_t Command);
inline constexpr std::uint8_t GarbledReply = 0x3F;

struct TReaderOptions {
  TReply Reply;
  TFaults Faults;
  std::string Link;  // when set, a symbolic link to the device side, removed again at the end
  // Silence after a lone start byte that makes it a command of its own.
  std::chrono::milliseconds BareWait{50};
  // One line per frame, ignored chunk or reply ("rx 02 2D 03 (check card)");
  // called on the loop's thread.
  std::function<void(const std::string&)> Log;
  // Keep every byte and frame for Received(), Sent() and Frames(); off, only
  // their counts are kept, so a reader soaked for days stays its size.
  bool KeepWhatItSaw = true;
};

class TCardReader {
 public:
  // Opens the pair and makes the link; throws std::system_error, or
  // std::invalid_argument for a bad reply or a link path that is not a link.
  explicit TCardReader(TReaderOptions options = {});
  ~TCardReader();  // stops the loop, removes the link if it still points here
  TCardReader(const TCardReader&) = delete;
  TCardReader& operator=(const TCardReader&) = delete;

  // The device side now: after a reappearance, another one.
  std::string DevicePath() const;
  const std::string& LinkPath() const { return Options.Link; }

  // The loop on a thread of its own, or on the caller's until stopFd is
  // readable (Run returns false if the loop failed). One loop at a time.
  void Start();
  void Stop();
  bool Run(int stopFd);

  void SetReply(const TReply& reply);  // for the next frame on; throws std::invalid_argument
  TReply Reply() const;

  // What the reader saw and did, since the start or the last ResetCounters.
  std::vector<std::uint8_t> Received() const;
  std::vector<std::uint8_t> Sent() const;
  std::vector<EFrame> Frames() const;
  std::size_t FrameCount() const;
  // Commands that got each fault, and whether the reader is gone just now.
  std::size_t FaultCount(EFault Fault) const;
  bool Vanished() const;
  bool WaitForVanished(bool Gone, std::chrono::milliseconds deadline) const;
  void ResetCounters();

  bool WaitForReceived(std::size_t count, std::chrono::milliseconds deadline) const;
  bool WaitForSent(std::size_t count, std::chrono::milliseconds deadline) const;
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds deadline) const;

 private:
  using TClock = std::chrono::steady_clock;
  struct TPendingWrite {
    TClock::time_point When;
    std::vector<std::uint8_t> Bytes;
    std::string Note;
  };

  void OpenPair();
  void ClosePair();
  void Vanish();
  void Reappear();
  std::chrono::milliseconds DelayOf(const TReply& reply);
  void Feed(const std::uint8_t* data, std::size_t count, TClock::time_point now);
  void FrameDone(EFrame frame, TClock::time_point now);
  void FlushIgnored();
  void Expire(TClock::time_point now);
  void WriteDue(TClock::time_point now);
  void ReadMaster(TClock::time_point now, bool& hungUp);
  void ReadWatch();
  bool OthersHoldDevice() const;
  int TimeoutMs(TClock::time_point now) const;
  void Log(const std::string& line) const;
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds deadline, Pred pred) const;

  TReaderOptions Options;
  std::string Device;
  int MasterFd = -1;
  int HeldFd = -1;   // keeps the device side open so the master never hangs up
  int WatchFd = -1;  // inotify on the device side: tells when a host closes it
  int StopFd = -1;   // eventfd for Start/Stop
  bool LinkMade = false;
  std::thread Thread;
  bool Running = false;  // guarded by Lock

  // Loop state, touched only by the loop.
  std::vector<std::uint8_t> Frame;
  std::vector<std::uint8_t> Ignored;
  TClock::time_point LastByte;
  std::deque<TPendingWrite> Pending;
  std::uint64_t Commands = 0;
  TClock::time_point Born;
  std::optional<TClock::time_point> VanishAt, ReappearAt;
  std::minstd_rand Random{std::random_device{}()};

  mutable std::mutex Lock;
  mutable std::condition_variable Changed;
  TReply Current;
  std::vector<std::uint8_t> In, Out;
  std::vector<EFrame> Seen;
  std::size_t InCount = 0, OutCount = 0, SeenCount = 0;  // also when nothing is kept
  std::size_t Faulted[4] = {};
  bool Gone = false;
};

}  // namespace cardsim
