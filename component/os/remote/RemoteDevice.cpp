#include "RemoteDevice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "../Tick.h"
#include "../Wait.h"
#include "ComPortDevice.h"
#include "RawTcpDevice.h"
#include "RemoteAddress.h"
#include "RemoteConnect.h"

namespace pelcomm::os {

namespace {

// The largest piece of a block taken at once: the queue stays small, so a
// write held by a slow server holds little beyond what the socket has.
constexpr std::size_t PutChunk = 4096;
// The most of our own answers kept for a server that reads nothing.
constexpr std::size_t MaxQueued = 64 * 1024;

bool DeviceGoneError(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

}  // namespace

namespace {

TResult<std::shared_ptr<TRemoteDevice>> Connect(const TRemoteAddress& address, std::int64_t deadline,
                                                std::string& detail) {
  std::unique_ptr<TEvent> resumed;
  if (address.Kind == TRemoteKind::ComPort) {
    TResult<std::unique_ptr<TEvent>> made = TEvent::Create(true);
    if (!made) return made.Error;
    resumed = std::move(made.Value);
  }
  TResult<int> fd = ConnectTcp(address.Host, address.Port, deadline, detail);
  if (!fd) return fd.Error;
  std::shared_ptr<TRemoteDevice> device;
  std::shared_ptr<TComPortDevice> comPort;
  try {
    if (resumed)
      device = comPort = std::make_shared<TComPortDevice>(fd.Value, std::move(resumed));
    else
      device = std::make_shared<TRawTcpDevice>(fd.Value);
  } catch (const std::bad_alloc&) {
    ::close(fd.Value);
    throw;
  }
  if (comPort) {
    const std::string where =
        (address.Host.find(':') != std::string::npos ? "[" + address.Host + "]" : address.Host) + ":" +
        std::to_string(address.Port);
    if (TStatus agreed = comPort->Negotiate(deadline, where); !agreed) {
      detail = comPort->FailureDetail(agreed.Error);
      return agreed.Error;
    }
  }
  return device;
}

}  // namespace

TOpenResult OpenRemoteDevice(const std::string& name) {
  const TOpenFailure failure = TOpenFailure::Connection;
  try {
    TRemoteAddress address;
    std::string detail;
    if (!ParseRemoteAddress(name, address, &detail)) return {nullptr, TError{EINVAL, "connect"}, failure, detail};
    TResult<std::shared_ptr<TRemoteDevice>> device =
        Connect(address, MonotonicMs() + TRemoteDevice::OpenTimeoutMs, detail);
    if (!device) return {nullptr, device.Error, failure, std::move(detail)};
    return {std::move(device.Value), {}, failure, {}};
  } catch (const std::bad_alloc&) {
    return {nullptr, TError{ENOMEM, "new"}, failure, {}};
  }
}

TRemoteDevice::~TRemoteDevice() {
  if (Fd >= 0) ::close(Fd);
}

// One turn takes a bounded amount of what the server sends, Telnet or
// data, then goes back to the wait, where the stop signal is seen however
// the server keeps sending.
void TRemoteDevice::Receive(TReceiveState& read, bool) {
  ReceiveTurn(read);
  Decoded(true);
}

void TRemoteDevice::ReceiveTurn(TReceiveState& read) {
  PlaceLater(read);
  if (read.HungUp) {
    read.Done = true;
    return;
  }
  const std::int64_t startUs = MonotonicUs();
  bool told = false;  // a data byte or a report came in this turn
  std::size_t turn = 0;
  for (; read.Count < read.Size && turn < TurnBytes && !Later;) {
    std::size_t data = 0;
    unsigned reported = 0;
    const bool before = read.Count > 0;
    const std::size_t asked = read.Size - read.Count;
    TResult<std::size_t> n = ReadConnection(read.Buffer + read.Count, asked, data, reported);
    if (n && n.Value > 0) {
      turn += n.Value;
      told = told || data > 0 || reported;
      read.Count += data;
      // Only data keeps a block open: Telnet traffic is not a byte on the line.
      if (data > 0) read.LastByteUs = MonotonicUs();
      if (reported) {
        if (!before && data == 0 && !read.ErrorWord) {
          read.ErrorWord = reported;  // its text goes ahead of what follows
        } else {
          Later = reported;
          if (read.Count > 0) read.Done = true;  // the block ends where the report came
        }
      }
      // The connection had no more than was read (the wait hears of more,
      // and a recv before it would most often be told EAGAIN), or a report
      // ended the read (what it left is handed over before the wait sleeps).
      if (!HasAhead() && Drained) return;
      continue;
    }
    if (n) {
      read.HungUp = true;
      read.Done = true;
    } else if (n.Error.Code != EAGAIN) {
      read.Error = n.Error;
      if (DeviceGoneError(n.Error.Code)) read.HungUp = true;
      read.Done = true;
    }
    return;
  }
  if (read.Count == read.Size) read.Done = true;
  // A whole turn of nothing but Telnet is a storm no server needs to send:
  // it is read at half the pace the worker could, so a storm costs at most
  // about half a core, and TCP holds the server back meanwhile.
  if (turn >= TurnBytes && !told) read.PauseUs = MonotonicUs() - startUs;
}

// A report that waited takes its place once nothing is before it.
void TRemoteDevice::PlaceLater(TReceiveState& read) {
  if (Later && !read.ErrorWord && read.Count == 0) {
    read.ErrorWord = Later;
    Later = 0;
  }
}

bool TRemoteDevice::HasInput(const TReceiveState& read) const {
  if (Later) return !read.ErrorWord && read.Count == 0;
  return HasAhead() && !read.Done && read.Count < read.Size;
}

TResult<std::size_t> TRemoteDevice::ReadConnection(std::uint8_t* buffer, std::size_t size, std::size_t& data,
                                                   unsigned& errors) {
  if (AheadAt == AheadEnd) {
    AheadAt = AheadEnd = 0;
    ssize_t got = Retry([&] { return ::recv(Fd, Ahead, AheadSize, MSG_DONTWAIT); });
    if (got < 0) return LastError("recv");
    if (got == 0) {
      data = 0;
      return std::size_t{0};
    }
    AheadEnd = static_cast<std::size_t>(got);
    Drained = AheadEnd < AheadSize;
  }
  // Never more at once than the buffer has room for: decoding only shrinks.
  const std::size_t n = std::min(size, AheadEnd - AheadAt);
  // A decoder ends after a command, so it takes at least one byte; what it
  // leaves stays ahead, in order.
  std::size_t taken = n;
  data = Decode(Ahead + AheadAt, n, buffer, errors, taken);
  AheadAt += taken;
  Decoded(false);
  return taken;
}

short TRemoteDevice::InputEvents() const { return WaitReadable | (HasOutput() ? WaitWritable : 0); }

TResult<TIoStart> TRemoteDevice::Write(const std::uint8_t* data, std::size_t count, std::size_t& written) {
  if (Queued == 0) {
    TResult<std::size_t> n = Put(data, count);
    if (!n) {
      if (n.Error.Code == EAGAIN) return TIoStart::Pending;
      return n.Error;
    }
    Queued = n.Value;
  } else if (TStatus sent = Flush(); !sent) {
    return sent.Error;
  }
  if (HasOutput()) return TIoStart::Pending;
  written = Queued;
  Queued = 0;
  return TIoStart::Completed;
}

// Takes bytes when nothing of ours is still waiting to go and the server
// has not asked us to hold.
TResult<std::size_t> TRemoteDevice::Put(const std::uint8_t* data, std::size_t count) {
  std::lock_guard<std::mutex> hold(Lock);
  if (TStatus sent = FlushLocked(); !sent) return sent.Error;
  if (!Out.empty() || Held) return TError{EAGAIN, "send"};
  std::size_t taken = Frame(data, count < PutChunk ? count : PutChunk);
  if (TStatus sent = FlushLocked(); !sent) return sent.Error;
  return taken;
}

void TRemoteDevice::Queue(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(Lock);
  // A server that keeps asking while it reads nothing gets no more answers
  // than this holds; its connection is stuck either way.
  if (Out.size() - OutSent > MaxQueued) return;
  Out.insert(Out.end(), bytes.begin(), bytes.end());
  // A failed connection shows itself to the reader; nothing to do here.
  FlushLocked();
}

TStatus TRemoteDevice::Flush() {
  std::lock_guard<std::mutex> hold(Lock);
  return FlushLocked();
}

TStatus TRemoteDevice::FlushLocked() {
  while (OutSent < Out.size()) {
    ssize_t n = Retry([&] { return ::send(Fd, Out.data() + OutSent, Out.size() - OutSent, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      OutSent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return TError{EPIPE, "send"};
    if (TError failed = LastError("send"); failed.Code != EAGAIN) return failed;
    break;
  }
  if (OutSent == Out.size()) {
    Out.clear();
    OutSent = 0;
  }
  return {};
}

bool TRemoteDevice::HasOutput() const {
  std::lock_guard<std::mutex> hold(Lock);
  return !Out.empty();
}

void TRemoteDevice::Close() {
  Flush();
  // An orderly end: the server lets go of its line when it has seen ours
  // and answers with its own, so a port opened again at once finds it free.
  // Whatever still arrives is dropped; a server that never ends costs the
  // bound, and one that keeps sending is not ending: past a few KiB the
  // connection is closed without waiting for it.
  if (::shutdown(Fd, SHUT_WR) == 0) {
    const std::int64_t deadline = MonotonicMs() + CloseTimeoutMs;
    std::uint8_t drop[1024];
    std::size_t dropped = 0;
    bool ended = false;
    auto take = [&] {
      ssize_t n = Retry([&] { return ::recv(Fd, drop, sizeof drop, MSG_DONTWAIT); });
      if (n > 0) dropped += static_cast<std::size_t>(n);
      ended = n == 0 || (n < 0 && LastError("recv").Code != EAGAIN);
      return n > 0;
    };
    while (!ended && dropped < CloseDrainBytes) {
      TWaitItem item{Fd, WaitReadable, 0};
      TResult<int> ready = WaitUntil(&item, 1, deadline);
      if (!ready || ready.Value == WAIT_TIMEOUT) break;
      take();
    }
    // Bytes left unread make the close a reset, and a reset costs the
    // server what it has not yet read of ours: what came by now is taken.
    while (!ended && dropped < CloseDrainBytes && take()) {
    }
  }
  ::close(Fd);
  Fd = -1;
}

TStatus TRemoteDevice::Retire() {
  if (::shutdown(Fd, SHUT_RDWR) != 0) return LastError("shutdown");
  return {};
}

}  // namespace pelcomm::os
