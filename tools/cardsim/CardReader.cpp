/*
 * Plays a card reader on the master side of a pseudo-terminal, so a host program can open the
 * device side as if it were a serial port. One loop, Run, waits in poll for host bytes, a stop
 * signal, closes of the device side and the nearest deadline. Bytes pass through ReadMaster and
 * Feed into FrameDone, which picks a reply and any configured fault and queues it in Pending;
 * WriteDue sends it once its time has come. The loop alone touches the frame, the queue and the
 * deadlines after construction, while what other threads read or change sits under Lock, with
 * Changed waking the WaitFor callers.
 */
#include "CardReader.h"

#include "Hex.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace cardsim {

namespace {

// Takes the error code from errno at the moment of the throw, so any cleanup done between the
// failing call and this one has to preserve errno.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The size test has to come first: std::equal reads as many bytes of whole as part has. A sequence
// counts as a prefix of itself.
bool IsPrefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Status must be valid even when Raw is set and will be sent in its place. A negative Gap would
// put the second part of a reply ahead of the first in Pending, which has to stay sorted by time.
void ValidateReply(const TReply& reply) {
  if (!IsStatusByte(reply.Status))
    throw std::invalid_argument("status byte " + ToHex(std::span(&reply.Status, 1)) + " is not 21, 20, 1F or 1E");
  if (reply.Delay.count() < 0 || reply.Gap.count() < 0) throw std::invalid_argument("negative delay or gap");
}

// Through a temporary name and rename, so a host never finds the link
// missing while an old one is being replaced.
void MakeLink(const std::string& link, const std::string& target) {
  // The process id keeps simulators running side by side from sharing a temporary name: link
  // "/tmp/reader" in process 1234 gives "/tmp/reader.cardsim-1234". A leftover of that name is
  // removed first, since symlink fails on an existing path.
  std::string temp = link + ".cardsim-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) Fail("cannot create a link beside " + link);
  struct stat st;
  // lstat looks at the link itself, so an old link is accepted even when its target is gone, while
  // a regular file or a real device node is left alone.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    ::unlink(temp.c_str());
    throw std::invalid_argument("refusing to replace " + link + ": it exists and is not a symbolic link");
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // unlink may overwrite errno, and Fail should report why the rename failed.
    int e = errno;
    ::unlink(temp.c_str());
    errno = e;
    Fail("cannot create link " + link);
  }
}

bool LinkPointsTo(const std::string& link, const std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the string is built from the returned length. A missing
  // path or one that is not a link gives -1 and therefore false.
  return n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target;
}

// Resetting to -1 makes a second call harmless, even if the number has since been given to another
// open file. Run also relies on it: a negative MasterFd or WatchFd is left out of the poll.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool IsStatusByte(std::uint8_t b) { return b == 0x21 || b == 0x20 || b == 0x1F || b == 0x1E; }

const char* FrameName(EFrame frame) {
  switch (frame) {
    case EFrame::CheckCard: return "check card";
    case EFrame::ReadCard: return "read card";
    case EFrame::BareStart: return "start byte alone";
  }
  return "?";
}

// Options are checked before anything is opened, so a bad one leaves nothing behind.
TCardReader::TCardReader(TReaderOptions options) : Options(std::move(options)) {
  ValidateReply(Options.Reply);
  if (Options.Faults.ReappearAfter && !Options.Faults.VanishAfter)
    throw std::invalid_argument("a reader that never vanishes cannot reappear");
  Current = Options.Reply;
  Born = TClock::now();
  // Counted from construction and not from Start. If the time has already passed when Run begins,
  // the first pass of the loop vanishes at once.
  if (Options.Faults.VanishAfter) VanishAt = Born + *Options.Faults.VanishAfter;
  try {
    OpenPair();
    StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (StopFd < 0) Fail("eventfd");
  } catch (...) {
    CloseFd(StopFd);
    ClosePair();
    throw;
  }
}

// A new pseudo-terminal, its device side held open, and the link to it.
void TCardReader::OpenPair() {
  try {
    MasterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (MasterFd < 0) Fail("no pseudo-terminal");
    if (::grantpt(MasterFd) != 0 || ::unlockpt(MasterFd) != 0) Fail("cannot unlock the pseudo-terminal");
    char name[128];
    if (::ptsname_r(MasterFd, name, sizeof name) != 0) Fail("ptsname");
    {
      // Reappear comes through here on the running thread while others may be calling DevicePath.
      std::lock_guard lk(Lock);
      Device = name;
    }

    termios tio;
    if (::tcgetattr(MasterFd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(MasterFd, TCSANOW, &tio);
    }
    // Held for the reader's lifetime: without it every time the last host
    // closes the device side the master reads EIO and polls as hung up.
    // No flock and no TIOCEXCL here, so the program can still take both.
    HeldFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (HeldFd < 0) Fail(std::string("cannot open ") + name);
    // A plain start for a host that does not set the line up; no echo of
    // our replies back to us.
    if (::tcgetattr(HeldFd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::cfsetspeed(&tio, B9600);
      tio.c_cflag |= CLOCAL | CREAD;
      ::tcsetattr(HeldFd, TCSANOW, &tio);
    }

    // Without it all works but a host's exclusive flag outlives the host.
    WatchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // If the watch cannot be added, WatchFd goes back to -1 and the loop simply runs without it.
    if (WatchFd >= 0 && ::inotify_add_watch(WatchFd, name, IN_CLOSE) < 0) CloseFd(WatchFd);

    // The link comes last, so a host that follows it finds a device that is already unlocked and
    // set up.
    if (!Options.Link.empty()) {
      MakeLink(Options.Link, name);
      LinkMade = true;
    }
  } catch (...) {
    ClosePair();
    throw;
  }
}

void TCardReader::ClosePair() {
  // The link is removed only while it still names this device, because another process may have
  // pointed it elsewhere. This happens before the master is closed, after which the system may
  // hand the same device name to someone else. DevicePath takes Lock, so the caller must not hold
  // it.
  if (LinkMade && LinkPointsTo(Options.Link, DevicePath())) ::unlink(Options.Link.c_str());
  LinkMade = false;
  CloseFd(WatchFd);
  CloseFd(HeldFd);
  CloseFd(MasterFd);
}

TCardReader::~TCardReader() {
  // The thread must be gone before its descriptors are closed, or it could go on using numbers
  // that now belong to other files.
  Stop();
  CloseFd(StopFd);
  ClosePair();
}

std::string TCardReader::DevicePath() const {
  std::lock_guard lk(Lock);
  return Device;
}

// The side closes as an unplugged adapter's would: the host's line hangs
// up, the device and its link are gone, whatever waited is not sent.
void TCardReader::Vanish() {
  VanishAt.reset();
  ClosePair();
  Frame.clear();
  Ignored.clear();
  Pending.clear();
  {
    // Gone is set after the close, so whoever WaitForVanished wakes finds the device already shut.
    // DevicePath keeps returning the old name until a reappearance replaces it.
    std::lock_guard lk(Lock);
    Gone = true;
  }
  Changed.notify_all();
  Log("vanished");
  if (Options.Faults.ReappearAfter) ReappearAt = TClock::now() + *Options.Faults.ReappearAfter;
}

void TCardReader::Reappear() {
  // Cleared before the attempt, so there is just one: if OpenPair fails, Gone stays true and the
  // loop keeps running without a device.
  ReappearAt.reset();
  try {
    OpenPair();
  } catch (const std::exception& e) {
    Log(std::string("cannot reappear: ") + e.what());
    return;
  }
  {
    std::lock_guard lk(Lock);
    Gone = false;
  }
  Changed.notify_all();
  Log("back on " + DevicePath() + (Options.Link.empty() ? "" : " (" + Options.Link + ")"));
}

bool TCardReader::Vanished() const {
  std::lock_guard lk(Lock);
  return Gone;
}

bool TCardReader::WaitForVanished(bool gone, std::chrono::milliseconds deadline) const {
  return WaitFor(deadline, [&] { return Gone == gone; });
}

std::size_t TCardReader::FaultCount(EFault fault) const {
  std::lock_guard lk(Lock);
  return Faulted[static_cast<int>(fault)];
}

// Decides by the command's number, the first matching rule winning. With DropEvery 3 and
// GarbleEvery 2, command 2 is garbled, 3 is dropped, and 6, which matches both, is dropped. A
// period of 0 turns a fault off and is tested first, so there is no division by zero.
EFault FaultFor(const TFaults& faults, std::uint64_t command) {
  auto every = [command](unsigned n) { return n > 0 && command % n == 0; };
  if (every(faults.DropEvery)) return EFault::Drop;
  if (every(faults.GarbleEvery)) return EFault::Garble;
  if (every(faults.StatusEvery)) return EFault::OtherStatus;
  return EFault::None;
}

// Spreads the delay evenly by up to the jitter either way and cuts it off at zero. A delay of 30
// ms with a jitter of 50 ms draws from -20 to 80, and the negative draws become 0.
std::chrono::milliseconds TCardReader::DelayOf(const TReply& reply) {
  const long long jitter = Options.Faults.Jitter.count();
  if (jitter <= 0) return reply.Delay;
  std::uniform_int_distribution<long long> spread(-jitter, jitter);
  return std::chrono::milliseconds(std::max<long long>(0, reply.Delay.count() + spread(Random)));
}

void TCardReader::Start() {
  if (Thread.joinable()) throw std::logic_error("the reader is already running");
  Thread = std::thread([this] { Run(StopFd); });
}

// Wakes poll through the eventfd and waits for the thread to finish. Replies still in Pending are
// kept, and a later Start sends those that have come due.
void TCardReader::Stop() {
  if (!Thread.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(StopFd, &one, sizeof one);
  Thread.join();
  (void)!::read(StopFd, &one, sizeof one);  // ready for another Start
}

// Serves until stopFd reports an event, which returns true, or poll fails, which returns false. It
// runs either on the thread made by Start or directly on the caller's own.
bool TCardReader::Run(int stopFd) {
  {
    std::lock_guard lk(Lock);
    if (Running) throw std::logic_error("the reader is already running");
    Running = true;
  }
  // Clears Running on each way out, exceptions included. It is declared after the check, so a
  // refused second caller does not clear the flag of the first.
  struct TDone {
    TCardReader* Self;
    ~TDone() {
      std::lock_guard lk(Self->Lock);
      Self->Running = false;
    }
  } done{this};

  bool hungUp = false;
  TClock::time_point retryAt;
  for (;;) {
    auto now = TClock::now();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {stopFd, POLLIN, 0};
    // Both run before MasterFd and WatchFd are put in the list, so poll does not get descriptors
    // that Vanish has just closed and does get those Reappear has just opened.
    if (VanishAt && now >= *VanishAt) Vanish();
    if (ReappearAt && now >= *ReappearAt) Reappear();
    int masterAt = -1, watchAt = -1;
    if (!hungUp && MasterFd >= 0) {
      masterAt = static_cast<int>(n);
      fds[n++] = {MasterFd, POLLIN, 0};
    }
    if (WatchFd >= 0) {
      watchAt = static_cast<int>(n);
      fds[n++] = {WatchFd, POLLIN, 0};
    }
    int timeout = TimeoutMs(now);
    // During a hang-up the master is not polled, so the wait must end at retryAt at the latest. A
    // timeout of -1 means no deadline and cannot go through min, which would choose it and sleep
    // on without retrying.
    if (hungUp) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(retryAt - now).count();
      int retry = static_cast<int>(std::max<long long>(left, 0));
      timeout = timeout < 0 ? retry : std::min(timeout, retry);
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      Log(std::string("poll: ") + std::strerror(errno));
      return false;
    }
    if (fds[0].revents) return true;
    now = TClock::now();
    if (watchAt >= 0 && fds[watchAt].revents) ReadWatch();
    if (masterAt >= 0 && fds[masterAt].revents) {
      ReadMaster(now, hungUp);
      if (hungUp) retryAt = now + std::chrono::milliseconds(100);
    } else if (hungUp && now >= retryAt) {
      hungUp = false;
    }
    // While the device is gone there is nothing to write to, and Vanish has already emptied Frame
    // and Pending.
    if (MasterFd < 0) continue;
    Expire(now);
    WriteDue(now);
  }
}

// Reads until EAGAIN, which relies on the master being non-blocking. A hang-up is reported through
// hungUp, and Run then leaves the master out of the poll for 100 ms.
void TCardReader::ReadMaster(TClock::time_point now, bool& hungUp) {
  for (;;) {
    std::uint8_t buf[512];
    ssize_t n = ::read(MasterFd, buf, sizeof buf);
    if (n > 0) {
      {
        std::lock_guard lk(Lock);
        // The counters advance even when KeepWhatItSaw is off, so the WaitFor methods work without
        // the bytes being stored.
        InCount += static_cast<std::size_t>(n);
        if (Options.KeepWhatItSaw) In.insert(In.end(), buf, buf + n);
      }
      Changed.notify_all();
      Feed(buf, static_cast<std::size_t>(n), now);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // Only when nobody, not even HeldFd, has the device side open; back off
    // instead of polling a hang-up that stays.
    Log(std::string("device side hung up: ") + (n == 0 ? "end of file" : std::strerror(errno)));
    hungUp = true;
    break;
  }
  FlushIgnored();
}

void TCardReader::Feed(const std::uint8_t* data, std::size_t count, TClock::time_point now) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t b = data[i];
    if (!Frame.empty()) {
      Frame.push_back(b);
      // Whole commands are tested before prefixes: a complete command is also a prefix of itself
      // and would otherwise sit in Frame until Expire threw it out.
      if (Frame == CheckCardCommand) {
        FrameDone(EFrame::CheckCard, now);
        continue;
      }
      if (Frame == ReadCardCommand) {
        FrameDone(EFrame::ReadCard, now);
        continue;
      }
      if (IsPrefix(Frame, CheckCardCommand) || IsPrefix(Frame, ReadCardCommand)) continue;
      // Not a command after all: what came before is noise, and this byte
      // may start the next one.
      Frame.pop_back();
      Ignored.insert(Ignored.end(), Frame.begin(), Frame.end());
      Frame.clear();
    }
    if (b == StartByte) {
      // Writes out the noise first, so the log keeps the order in which the bytes came.
      FlushIgnored();
      Frame.push_back(b);
    } else {
      Ignored.push_back(b);
    }
  }
  // Frame outlives the call, so a command split over several reads is still recognised; the wait
  // in Expire starts anew with each read.
  LastByte = now;
}

// Settles a frame that has stopped growing. With a BareWait of 50 ms, a start byte alone counts as
// a BareStart frame 50 ms after the last read, while a longer unfinished piece is logged as
// ignored.
void TCardReader::Expire(TClock::time_point now) {
  if (Frame.empty() || now - LastByte < Options.BareWait) return;
  if (Frame.size() == 1) {
    FrameDone(EFrame::BareStart, now);
    return;
  }
  Ignored.insert(Ignored.end(), Frame.begin(), Frame.end());
  Frame.clear();
  FlushIgnored();
}

void TCardReader::FrameDone(EFrame frame, TClock::time_point now) {
  TReply reply;
  {
    std::lock_guard lk(Lock);
    ++SeenCount;
    if (Options.KeepWhatItSaw) Seen.push_back(frame);
    // The reply is copied here, so SetReply affects the frames completed after it and not the
    // replies already queued.
    reply = Current;
  }
  Changed.notify_all();
  const EFault fault = FaultFor(Options.Faults, ++Commands);
  if (fault != EFault::None) {
    {
      std::lock_guard lk(Lock);
      ++Faulted[static_cast<int>(fault)];
    }
    Changed.notify_all();
  }
  // Indexed by the numeric value of EFault, so the order must follow the enum.
  static const char* const faultNotes[] = {"", ", dropped", ", garbled", ", another status"};
  Log("rx " + ToHex(Frame) + " (" + FrameName(frame) + ")" + (reply.Silent ? ", silent" : "") +
      faultNotes[static_cast<int>(fault)]);
  Frame.clear();
  if (reply.Silent || fault == EFault::Drop) return;
  if (fault == EFault::Garble) {
    reply.Raw = {GarbledReply};
    reply.Rest.clear();
  } else if (fault == EFault::OtherStatus) {
    reply.Raw.clear();
    reply.Rest.clear();
    reply.Status = Options.Faults.OtherStatus;
  }

  auto when = now + DelayOf(reply);
  // If the last queued write is due at 500 ms and this one works out at 300, it is moved to 500.
  // Pending thus stays sorted, and WriteDue and TimeoutMs need only look at its front.
  if (!Pending.empty()) when = std::max(when, Pending.back().When);  // replies stay in order
  Pending.push_back({when, reply.Raw.empty() ? std::vector<std::uint8_t>{reply.Status} : reply.Raw, ""});
  if (!reply.Rest.empty())
    Pending.push_back({when + reply.Gap, reply.Rest, " (after " + std::to_string(reply.Gap.count()) + " ms)"});
}

void TCardReader::FlushIgnored() {
  if (Ignored.empty()) return;
  Log("rx " + ToHex(Ignored) + " (ignored)");
  Ignored.clear();
}

void TCardReader::WriteDue(TClock::time_point now) {
  while (!Pending.empty() && Pending.front().When <= now) {
    TPendingWrite w = std::move(Pending.front());
    // Taken off the queue before the write, so a failed write is dropped and not tried again.
    Pending.pop_front();
    ssize_t n;
    do n = ::write(MasterFd, w.Bytes.data(), w.Bytes.size());
    while (n < 0 && errno == EINTR);
    // Replies are a few bytes; the device side's input only fills when its
    // host never reads, and then dropping is the honest thing to show.
    if (n < 0) {
      Log("tx " + ToHex(w.Bytes) + " dropped: " + std::strerror(errno));
      continue;
    }
    std::vector<std::uint8_t> sent(w.Bytes.begin(), w.Bytes.begin() + n);
    {
      std::lock_guard lk(Lock);
      OutCount += sent.size();
      if (Options.KeepWhatItSaw) Out.insert(Out.end(), sent.begin(), sent.end());
    }
    Changed.notify_all();
    Log("tx " + ToHex(sent) + w.Note +
        (static_cast<std::size_t>(n) < w.Bytes.size() ? ", the rest dropped" : ""));
  }
}

void TCardReader::ReadWatch() {
  // Only whether something happened counts: inotify merges repeated events.
  bool any = false;
  for (;;) {
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(WatchFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
  }
  // A pty's device side outlives its hosts while the master is open, and so
  // does an exclusive flag a host left set: a serial port drops it at the
  // last close, so do the same, or the next open by a non-root host fails
  // with EBUSY.
  int exclusive = 0;
  // The flag is released only if it is set and no one else has the device open, so a host that
  // still holds it keeps its exclusive use.
  if (any && ::ioctl(HeldFd, TIOCGEXCL, &exclusive) == 0 && exclusive && !OthersHoldDevice() &&
      ::ioctl(HeldFd, TIOCNXCL) == 0)
    Log("device side closed by its last host; exclusive use released");
}

// Whether any descriptor but HeldFd, in any process we may look into, is on
// the device side. Runs only when a host closed it while it was exclusive.
bool TCardReader::OthersHoldDevice() const {
  struct stat own;
  // When the check cannot be made, the answer is true, which leaves the exclusive flag in place.
  if (::fstat(HeldFd, &own) != 0) return true;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (dirent* p = ::readdir(proc)) {
    if (found) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) continue;  // gone, or not ours to see
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      if (self == p->d_name && std::to_string(HeldFd) == f->d_name) continue;
      struct stat st;
      // With flags of 0, fstatat follows the /proc entry to the open file itself. Comparing device
      // numbers then finds the device whatever path it was opened by.
      if (::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == own.st_rdev) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// Gives poll the time to the nearest deadline, or -1 when there is none.
int TCardReader::TimeoutMs(TClock::time_point now) const {
  bool any = false;
  TClock::time_point next{};
  auto consider = [&](TClock::time_point t) {
    if (!any || t < next) next = t;
    any = true;
  };
  if (!Frame.empty()) consider(LastByte + Options.BareWait);
  if (!Pending.empty()) consider(Pending.front().When);
  if (VanishAt) consider(*VanishAt);
  if (ReappearAt) consider(*ReappearAt);
  if (!any) return -1;
  // Rounded up, so that poll does not wake just before the deadline and spin: 2.3 ms becomes 3. A
  // deadline already past gives 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

void TCardReader::Log(const std::string& line) const {
  // Called on the thread that is in Run, with Lock released, so the callback may use the
  // accessors. With a reader begun by Start it must not call Stop, which would make the thread
  // join itself.
  if (Options.Log) Options.Log(line);
}

void TCardReader::SetReply(const TReply& reply) {
  ValidateReply(reply);
  std::lock_guard lk(Lock);
  Current = reply;
}

TReply TCardReader::Reply() const {
  std::lock_guard lk(Lock);
  return Current;
}

std::vector<std::uint8_t> TCardReader::Received() const {
  std::lock_guard lk(Lock);
  return In;
}

std::vector<std::uint8_t> TCardReader::Sent() const {
  std::lock_guard lk(Lock);
  return Out;
}

std::vector<EFrame> TCardReader::Frames() const {
  std::lock_guard lk(Lock);
  return Seen;
}

std::size_t TCardReader::FrameCount() const {
  std::lock_guard lk(Lock);
  return SeenCount;
}

// The fault counts and the command number are left alone, so the rhythm of the faults carries on
// across a reset.
void TCardReader::ResetCounters() {
  std::lock_guard lk(Lock);
  In.clear();
  Out.clear();
  Seen.clear();
  InCount = OutCount = SeenCount = 0;
}

// The predicate is evaluated with Lock held, so it reads the members directly and must not call
// the locking accessors. It is tested before any waiting and once more at the deadline, and that
// result is returned.
template <class Pred>
bool TCardReader::WaitFor(std::chrono::milliseconds deadline, Pred pred) const {
  std::unique_lock lk(Lock);
  return Changed.wait_for(lk, deadline, pred);
}

bool TCardReader::WaitForReceived(std::size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor(deadline, [&] { return InCount >= count; });
}

bool TCardReader::WaitForSent(std::size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor(deadline, [&] { return OutCount >= count; });
}

bool TCardReader::WaitForFrames(std::size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor(deadline, [&] { return SeenCount >= count; });
}

}  // namespace cardsim
