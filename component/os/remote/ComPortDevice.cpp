#include "ComPortDevice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "../Tick.h"
#include "../Wait.h"

namespace pelcomm::os {

namespace {

using namespace telnet;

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

// The component's names for the settings, from the server's answers.
unsigned Unanswered(unsigned answered) {
  unsigned missing = 0;
  if (!(answered & comport::AnsweredRate)) missing |= SettingBaudRate;
  if (!(answered & comport::AnsweredSize)) missing |= SettingDataSize;
  if (!(answered & comport::AnsweredParity)) missing |= SettingParity;
  if (!(answered & comport::AnsweredStop)) missing |= SettingStopSize;
  return missing;
}

}  // namespace

TComPortDevice::TComPortDevice(int fd, std::unique_ptr<TEvent> resumed)
    : TRemoteDevice(fd), Resumed(std::move(resumed)) {
  Line.Keeper = TLineState::ComPortServer;
}

TStatus TComPortDevice::Negotiate(std::int64_t deadlineMs, const std::string& where) {
  Where = where;
  OpenDeadlineMs = deadlineMs;  // the settings' answers come within it too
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
  if (TStatus done = AwaitServer([&] { return agreed() || ComPortRefused; }, [&] { return deadlineMs; }); !done)
    return done;
  // Without the option the line's settings cannot be set: not a serial
  // port. Without BINARY both ways the far end may add a NUL after each CR
  // or take the byte after one: no place for a card's data.
  if (ComPortRefused || !Ours[OurIndex(OptComPort)].On || !Ours[OurIndex(OptBinary)].On ||
      !Theirs[TheirIndex(OptBinary)].On)
    return TError{EPROTONOSUPPORT, "COM-PORT-OPTION"};
  return {};
}

TResult<unsigned> TComPortDevice::SetCommState(const TCommState& state) {
  std::vector<std::uint8_t> requests;
  for (const std::vector<std::uint8_t>& r :
       comport::SettingsRequests({state.BaudRate, state.ByteSize, state.Parity, state.StopBits}))
    AppendSubnegotiation(requests, OptComPort, r.data(), r.size());
  Answered = 0;
  Line.Known = 0;
  Queue(requests);
  // The line-state mask is not waited for: not every server answers it.
  // Nor, for long, a setting the server leaves out while it answers the
  // others: the line then keeps what the server has for it. The open's
  // deadline holds for these answers too.
  const std::int64_t end = OpenDeadlineMs;
  TStatus done = AwaitServer([this] { return (Answered & comport::AnsweredAll) == comport::AnsweredAll; },
                             [&] { return Answered ? std::min(end, AnsweredMs + LaterAnswerMs) : end; });
  if (done) return 0u;
  if (done.Error.Code != ETIMEDOUT || Answered == 0) return TError{done.Error.Code, "COM-PORT-OPTION settings"};
  return Unanswered(Answered);
}

namespace {
// Enough for a server's one line of refusal.
constexpr std::size_t SaidLimit = 160;
}  // namespace

void TComPortDevice::Keep(const std::uint8_t* data, std::size_t count) {
  for (std::size_t i = 0; i < count && Said.size() < SaidLimit; ++i)
    Said += (data[i] >= 0x20 && data[i] < 0x7F) || data[i] == '\t' ? static_cast<char>(data[i]) : ' ';
}

std::string TComPortDevice::FailureDetail(const TError& error) const {
  const bool ended = error.Code == ECONNRESET || error.Code == EPIPE || error.Code == ECONNABORTED;
  std::size_t begin = Said.find_first_not_of(" \t"), end = Said.find_last_not_of(" \t");
  if (ended && begin != std::string::npos) return "the remote port refused: " + Said.substr(begin, end - begin + 1);
  // A reset or a broken pipe, whichever the race gave, says less than this.
  if (ended) return "the remote server hung up before the port was ready";
  if (error.Code == ETIMEDOUT && !TelnetSeen)
    return "no RFC 2217 answer from " + Where + ": a raw TCP port? use socket://";
  return {};
}

template <class TDone, class TDeadline>
TStatus TComPortDevice::AwaitServer(TDone done, TDeadline deadline) {
  std::uint8_t buffer[512];
  while (!done()) {
    // What a read left after a line-state report is not waited for.
    if (HasAhead()) {
      std::size_t data = 0;
      unsigned errors = 0;
      ReadConnection(buffer, sizeof buffer, data, errors);
      Keep(buffer, data);
      continue;
    }
    TWaitItem item{Fd, static_cast<short>(WaitReadable | (HasOutput() ? WaitWritable : 0)), 0};
    TResult<int> ready = WaitUntil(&item, 1, deadline());
    if (!ready) return ready.Error;
    if (ready.Value == WAIT_TIMEOUT) {
      if (MonotonicMs() < deadline()) continue;  // an answer moved the deadline
      return TError{ETIMEDOUT, "COM-PORT-OPTION"};
    }
    if (item.Result & WaitWritable) {
      if (TStatus sent = Flush(); !sent) {
        // A server that hung up may have said why first: heard out before
        // the failed send is told.
        for (;;) {
          std::size_t data = 0;
          unsigned errors = 0;
          TResult<std::size_t> n = ReadConnection(buffer, sizeof buffer, data, errors);
          if (!n || n.Value == 0) break;
          Keep(buffer, data);
        }
        return sent;
      }
    }
    if (item.Result & ~WaitWritable) {
      // A server that does not turn Nagle off sends its next answer only
      // once this one is acknowledged: acknowledge at once, not 40 ms later.
      int on = 1;
      ::setsockopt(Fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      std::size_t data = 0;
      unsigned errors = 0;
      TResult<std::size_t> n = ReadConnection(buffer, sizeof buffer, data, errors);
      if (n) Keep(buffer, data);
      // The server hung up before the port was ready.
      if (n && n.Value == 0) return TError{ECONNRESET, "recv"};
      if (!n && n.Error.Code != EAGAIN) return n.Error;
    }
  }
  return {};
}

TStatus TComPortDevice::PurgeComm(unsigned flags) {
  bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
  bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  {
    // The close and a worker that sees its stop purge at the same time.
    std::lock_guard<std::mutex> hold(Lock);
    rx = rx && !PurgedRx;
    tx = tx && !PurgedTx;
    PurgedRx = PurgedRx || rx;
    PurgedTx = PurgedTx || tx;
  }
  if (!rx && !tx) return {};
  try {
    std::vector<std::uint8_t> request = comport::PurgeRequest(rx, tx), bytes;
    AppendSubnegotiation(bytes, OptComPort, request.data(), request.size());
    Queue(bytes);
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> hold(Lock);
    PurgedRx = PurgedRx && !rx;
    PurgedTx = PurgedTx && !tx;
    return TError{ENOMEM, "COM-PORT-OPTION purge"};
  }
  return {};
}

TWaitItem TComPortDevice::WriteWait() const {
  std::lock_guard<std::mutex> hold(Lock);
  if (Out.empty() && Held) return {Resumed->Fd(), WaitReadable, 0};
  return {Fd, WaitWritable, 0};
}

std::size_t TComPortDevice::Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, unsigned& errors,
                                   std::size_t& taken) {
  ReadErrors = 0;
  std::size_t data = Decoder.Decode(in, count, out, *this, taken);
  errors |= ReadErrors;
  if (data > 0) {
    std::lock_guard<std::mutex> hold(Lock);
    PurgedRx = false;
  }
  return data;
}

void TComPortDevice::Decoded(bool done) {
  constexpr std::size_t ReplyBatch = 4096;
  if (Replies.empty() || (!done && HasAhead() && Replies.size() < ReplyBatch)) return;
  Queue(Replies);
  Replies.clear();
}

std::size_t TComPortDevice::Frame(const std::uint8_t* data, std::size_t count) {
  std::size_t taken = count;
  PurgedTx = false;  // Lock is held
  Out.resize(2 * count);
  Out.resize(Escape(data, count, Out.data(), Out.size(), taken));
  return taken;
}

// One side of an option, ours or theirs: a request of the server's is
// agreed to; an answer to one of ours needs none.
void TComPortDevice::Settle(TOptionState& side, bool on, std::uint8_t agree, std::uint8_t refuse,
                            std::uint8_t option) {
  if (side.On != on && !side.Asked) AppendOption(Replies, on ? agree : refuse, option);
  side.On = on;
  side.Asked = false;
}

void TComPortDevice::OnOption(std::uint8_t verb, std::uint8_t option) {
  TelnetSeen = true;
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

void TComPortDevice::OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) {
  TelnetSeen = true;
  if (option != OptComPort) return;
  comport::TServerMessage m = comport::ReadServerMessage(data, size);
  if (m.Answered) {
    Answered |= m.Answered;
    AnsweredMs = MonotonicMs();
    // Read by the open, before the receive worker starts decoding.
    struct TSlot {
      unsigned Answer, Setting;
      unsigned TLineState::*Field;
    };
    static constexpr TSlot Slots[] = {{comport::AnsweredRate, SettingBaudRate, &TLineState::BaudRate},
                                      {comport::AnsweredSize, SettingDataSize, &TLineState::ByteSize},
                                      {comport::AnsweredParity, SettingParity, &TLineState::Parity},
                                      {comport::AnsweredStop, SettingStopSize, &TLineState::StopBits}};
    for (const TSlot& slot : Slots) {
      if (!(m.Answered & slot.Answer)) continue;
      if (m.ValueKnown) {
        Line.*slot.Field = m.Value;
        Line.Known |= slot.Setting;
      } else {
        Line.Known &= ~slot.Setting;
      }
    }
  }
  // A report with an error ends the read here: its text goes between the
  // bytes before it and those after it.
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

}  // namespace pelcomm::os
