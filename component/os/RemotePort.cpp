#include "RemotePort.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "Descriptor.h"
#include "Error.h"
#include "RemoteConnect.h"

namespace pelcomm::os {

namespace {

using namespace telnet;

// The largest piece of a block taken at once: the queue stays small, so a
// write held by a slow server holds little beyond what the socket has.
constexpr std::size_t PutChunk = 4096;
// The most of our own answers kept for a server that reads nothing.
constexpr std::size_t MaxQueued = 64 * 1024;

std::mutex RegistryLock;
std::map<int, std::shared_ptr<TRemotePort>>& Registry() {
  static std::map<int, std::shared_ptr<TRemotePort>> ports;
  return ports;
}

// Index into the option tables, or -1 for an option we do not do.
int OurIndex(std::uint8_t option) {
  switch (option) {
    case OptBinary: return 0;
    case OptSuppressGoAhead: return 1;
    case OptComPort: return 2;
    default: return -1;
  }
}
int TheirIndex(std::uint8_t option) {
  int i = OurIndex(option);
  return i == 2 ? -1 : i;  // the server side of COM-PORT-OPTION is the server's business
}

}  // namespace

TRemotePort::TRemotePort(int fd, TRemoteKind kind, std::unique_ptr<TEvent> resumed)
    : Fd(fd), Kind(kind), Resumed(std::move(resumed)) {}

int TRemotePort::Open(const std::string& name) {
  TRemoteAddress address;
  if (!ParseRemoteAddress(name, address)) {
    errno = EINVAL;
    return -1;
  }
  TResult<std::unique_ptr<TEvent>> resumed = TEvent::Create(true);
  if (!resumed) {
    errno = resumed.Error.Code;
    return -1;
  }
  // One deadline from the first connect to the last answer of the settings,
  // however the server paces its answers.
  const std::int64_t deadline = MonotonicMs() + OpenTimeoutMs;
  int fd = ConnectTcp(address.Host, address.Port, deadline);
  if (fd < 0) return -1;
  auto port = std::make_shared<TRemotePort>(fd, address.Kind, std::move(resumed.Value));
  port->OpenDeadlineMs = deadline;
  if (port->IsComPort() && !port->Negotiate()) {
    CloseKeepingErrno(fd);
    return -1;
  }
  std::lock_guard<std::mutex> hold(RegistryLock);
  Registry()[fd] = std::move(port);
  return fd;
}

std::shared_ptr<TRemotePort> TRemotePort::Find(int fd) {
  std::lock_guard<std::mutex> hold(RegistryLock);
  auto it = Registry().find(fd);
  return it == Registry().end() ? nullptr : it->second;
}

bool TRemotePort::Close(int fd) {
  std::shared_ptr<TRemotePort> port;
  {
    std::lock_guard<std::mutex> hold(RegistryLock);
    auto it = Registry().find(fd);
    if (it == Registry().end()) return false;
    port = std::move(it->second);
    Registry().erase(it);
  }
  {
    std::lock_guard<std::mutex> hold(port->Lock);
    port->FlushLocked();
  }
  // An orderly end: the server lets go of its line when it has seen ours
  // and answers with its own, so a port opened again at once finds it free.
  // Whatever still arrives is dropped; a server that never ends costs the bound.
  // A server that keeps sending after that is not ending: past a bounded
  // amount the connection is closed without waiting for it.
  if (::shutdown(fd, SHUT_WR) == 0) {
    const std::int64_t deadline = MonotonicMs() + CloseTimeoutMs;
    std::uint8_t drop[1024];
    std::size_t dropped = 0;
    for (std::int64_t left; (left = deadline - MonotonicMs()) > 0 && dropped < CloseDrainBytes;) {
      pollfd pf{fd, POLLIN, 0};
      int r = Retry([&] { return ::poll(&pf, 1, static_cast<int>(std::max<std::int64_t>(deadline - MonotonicMs(), 0))); });
      if (r <= 0) break;
      ssize_t n = Retry([&] { return ::recv(fd, drop, sizeof drop, MSG_DONTWAIT); });
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) dropped += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return true;
}

bool TRemotePort::Negotiate() {
  std::vector<std::uint8_t> ask;
  for (std::uint8_t option : {OptBinary, OptSuppressGoAhead, OptComPort}) {
    AppendOption(ask, WILL, option);
    Ours[OurIndex(option)].Asked = true;
  }
  for (std::uint8_t option : {OptBinary, OptSuppressGoAhead}) {
    AppendOption(ask, DO, option);
    Theirs[TheirIndex(option)].Asked = true;
  }
  Queue(ask);
  auto agreed = [this] {
    for (const TOptionState& s : Ours)
      if (s.Asked) return false;
    for (const TOptionState& s : Theirs)
      if (s.Asked) return false;
    return true;
  };
  if (!AwaitServer([&] { return agreed() || ComPortRefused; }, OpenDeadlineMs)) return false;
  // Without the option the line's settings cannot be set: not a serial
  // port. Without BINARY both ways the far end may add a NUL after each CR
  // or take the byte after one: no place for a card's data.
  if (ComPortRefused || !Ours[OurIndex(OptComPort)].On || !Ours[OurIndex(OptBinary)].On ||
      !Theirs[TheirIndex(OptBinary)].On) {
    errno = EPROTONOSUPPORT;
    return false;
  }
  return true;
}

bool TRemotePort::Configure(const comport::TSettings& settings) {
  if (!IsComPort()) return true;
  std::vector<std::uint8_t> requests;
  for (const std::vector<std::uint8_t>& r : comport::SettingsRequests(settings))
    AppendSubnegotiation(requests, OptComPort, r.data(), r.size());
  Answered = 0;
  Queue(requests);
  // The line-state mask is not waited for: not every server answers it.
  return AwaitServer([this] { return (Answered & comport::AnsweredAll) == comport::AnsweredAll; }, OpenDeadlineMs);
}

template <class TDone>
bool TRemotePort::AwaitServer(TDone done, std::int64_t deadlineMs) {
  std::uint8_t buffer[512];
  while (!done()) {
    std::int64_t left = deadlineMs - MonotonicMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd pf{Fd, static_cast<short>(POLLIN | (HasOutput() ? POLLOUT : 0)), 0};
    int r = Retry([&] { return ::poll(&pf, 1, static_cast<int>(std::max<std::int64_t>(deadlineMs - MonotonicMs(), 0))); });
    if (r < 0) return false;
    if (r == 0) continue;
    if ((pf.revents & POLLOUT) && !Flush()) return false;
    if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
      // A server that does not turn Nagle off sends its next answer only
      // once this one is acknowledged: acknowledge at once, not 40 ms later.
      int on = 1;
      ::setsockopt(Fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      std::size_t data = 0;
      unsigned errors = 0;
      ssize_t n = Read(buffer, sizeof buffer, data, errors);
      if (n == 0) {
        errno = ECONNRESET;  // the server hung up before the port was ready
        return false;
      }
      if (n < 0 && errno != EAGAIN) return false;
    }
  }
  return true;
}

// Called by ClosePort, which must not fail: without memory for the
// request, the server's buffers are left as they are.
bool TRemotePort::Purge(bool rx, bool tx) {
  if (!IsComPort() || (!rx && !tx)) return true;
  try {
    std::vector<std::uint8_t> request = comport::PurgeRequest(rx, tx), bytes;
    AppendSubnegotiation(bytes, OptComPort, request.data(), request.size());
    Queue(bytes);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

ssize_t TRemotePort::Read(std::uint8_t* buffer, std::size_t size, std::size_t& data, unsigned& errors) {
  // Never more at once than the rest of a read can be kept in.
  size = std::min(size, AheadSize);
  ssize_t n;
  if (AheadAt == AheadEnd) {
    AheadAt = AheadEnd = 0;
    n = Retry([&] { return ::recv(Fd, buffer, size, MSG_DONTWAIT); });
    if (n <= 0) return n;
  } else {
    n = static_cast<ssize_t>(std::min(size, AheadEnd - AheadAt));
    std::memcpy(buffer, Ahead + AheadAt, static_cast<std::size_t>(n));
    AheadAt += static_cast<std::size_t>(n);
  }
  if (!IsComPort()) {
    data = static_cast<std::size_t>(n);
    return n;
  }
  ReadErrors = 0;
  std::size_t taken = 0;
  data = Decoder.Decode(buffer, static_cast<std::size_t>(n), buffer, *this, taken);
  // What follows a line-state report waits for the next read: the report
  // is placed between the bytes before it and those after it.
  if (std::size_t rest = static_cast<std::size_t>(n) - taken; rest > 0) {
    // Back where it came from: what was ahead before is behind it, in order.
    if (AheadAt >= rest) {
      AheadAt -= rest;
    } else {
      std::memmove(Ahead + rest, Ahead + AheadAt, AheadEnd - AheadAt);
      AheadEnd = rest + (AheadEnd - AheadAt);
      AheadAt = 0;
    }
    std::memcpy(Ahead + AheadAt, buffer + taken, rest);
  }
  n = static_cast<ssize_t>(taken);
  errors |= ReadErrors;
  // The answers to what this read held go out together.
  if (!Replies.empty()) {
    Queue(Replies);
    Replies.clear();
  }
  return n;
}

// One side of an option, ours or theirs: a request of the server's is
// agreed to; an answer to one of ours needs none.
void TRemotePort::Settle(TOptionState& side, bool on, std::uint8_t agree, std::uint8_t refuse, std::uint8_t option) {
  if (side.On != on && !side.Asked) AppendOption(Replies, on ? agree : refuse, option);
  side.On = on;
  side.Asked = false;
}

void TRemotePort::OnOption(std::uint8_t verb, std::uint8_t option) {
  std::vector<std::uint8_t>& reply = Replies;
  if (verb == DO || verb == DONT) {
    int i = OurIndex(option);
    if (i < 0) {
      if (verb == DO) AppendOption(reply, WONT, option);
    } else {
      Settle(Ours[i], verb == DO, WILL, WONT, option);
      if (verb == DONT && option == OptComPort) ComPortRefused = true;
    }
  } else if (verb == WILL || verb == WONT) {
    int i = TheirIndex(option);
    if (i < 0) {
      if (verb == WILL) AppendOption(reply, DONT, option);
    } else {
      Settle(Theirs[i], verb == WILL, DO, DONT, option);
    }
  }
}

void TRemotePort::OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) {
  if (option != OptComPort) return;
  comport::TServerMessage m = comport::ReadServerMessage(data, size);
  Answered |= m.Answered;
  if (m.Errors) {
    ReadErrors |= m.Errors;
    Decoder.Pause();
  }
  if (m.Flow != 0) {
    std::lock_guard<std::mutex> hold(Lock);
    Held = m.Flow < 0;
    if (Held)
      Resumed->Reset();
    else
      Resumed->Set();
  }
}

void TRemotePort::Queue(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(Lock);
  // A server that keeps asking while it reads nothing gets no more answers
  // than this holds; its connection is stuck either way.
  if (Out.size() - OutSent > MaxQueued) return;
  Out.insert(Out.end(), bytes.begin(), bytes.end());
  // A failed connection shows itself to the reader; nothing to do here.
  FlushLocked();
}

ssize_t TRemotePort::Put(const std::uint8_t* data, std::size_t count) {
  std::lock_guard<std::mutex> hold(Lock);
  if (!FlushLocked()) return -1;
  if (!Out.empty() || Held) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t take = count < PutChunk ? count : PutChunk;
  std::size_t taken = take;
  if (IsComPort()) {
    Out.resize(2 * take);
    Out.resize(Escape(data, take, Out.data(), Out.size(), taken));
  } else {
    Out.assign(data, data + take);
  }
  if (!FlushLocked()) return -1;
  return static_cast<ssize_t>(taken);
}

bool TRemotePort::Flush() {
  std::lock_guard<std::mutex> hold(Lock);
  return FlushLocked();
}

bool TRemotePort::FlushLocked() {
  while (OutSent < Out.size()) {
    ssize_t n = Retry([&] { return ::send(Fd, Out.data() + OutSent, Out.size() - OutSent, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      OutSent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) break;
    return false;
  }
  if (OutSent == Out.size()) {
    Out.clear();
    OutSent = 0;
  }
  return true;
}

bool TRemotePort::HasOutput() const {
  std::lock_guard<std::mutex> hold(Lock);
  return !Out.empty();
}

bool TRemotePort::HeldByServer() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Held;
}

}  // namespace pelcomm::os
