/*
 * Runs a loopback Telnet server on a thread that polls a wake eventfd, the listener and one client
 * socket. Received bytes go through a state machine that records data, options and requests, and
 * answers according to the mode, either at once or from a queue the same loop drains. Callers on
 * other threads share the recorded state under Lock, and waiters are notified as it changes. A
 * flood runs on a second thread with its own duplicate of the client's descriptor and without
 * taking Lock, so it must be joined before the connection can really end.
 */
#include "ComPortServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {
// The four verbs are the highest values below IAC, which lets Decode recognise one with c >= WILL
// after it has ruled out IAC.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t ComPort = 44;

// The sockets are non-blocking, so a full buffer is waited out here, up to 5 seconds for each
// stall. Callers that hold Lock keep it for that time.
void SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, 5000) > 0) continue;
    }
    return;  // the client is gone or stuck: the test sees it in what arrives
  }
}
}  // namespace

TComPortServer::TComPortServer(TMode mode) : Mode(mode) {
  Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FloodAbort = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // The port in the address is 0, so bind picks a free one and getsockname reads it back.
  if (Listener < 0 || WakeFd < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Listener, 4) != 0 || ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    return;
  }
  PortNumber = ntohs(a.sin_port);
  // Started last, when the descriptors and port are set. After a failure above there is no thread,
  // hence the joinable check in the destructor.
  Loop = std::thread([this] { Run(); });
}

TComPortServer::~TComPortServer() {
  EndFloodNow();
  // Set before the wake, so the loop finds it true when poll returns. The descriptors are closed
  // only after both threads are joined, as both poll them.
  Stopping = true;
  Wake();
  if (Loop.joinable()) Loop.join();
  if (Client >= 0) ::close(Client);
  if (Listener >= 0) ::close(Listener);
  if (WakeFd >= 0) ::close(WakeFd);
  if (FloodAbort >= 0) ::close(FloodAbort);
}

// Wakes that come before the loop reads the counter merge into one, which is enough because Run
// looks at the whole state again each turn.
void TComPortServer::Wake() {
  std::uint64_t one = 1;
  (void)!::write(WakeFd, &one, sizeof one);
}

void TComPortServer::Run() {
  while (!Stopping) {
    pollfd fds[3] = {{WakeFd, POLLIN, 0}, {Listener, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      // Released before the poll: MsToNextDue takes the same non-recursive mutex, and other
      // threads need it while the loop sleeps.
      std::lock_guard<std::mutex> hold(Lock);
      // poll ignores a negative descriptor. A client whose end was seen is left out, since its
      // socket stays readable and the loop would spin.
      if (Client >= 0 && !Hold && End == TEnd::None) fds[2].fd = Client;
    }
    if (::poll(fds, 3, MsToNextDue()) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      std::uint64_t n;
      (void)!::read(WakeFd, &n, sizeof n);
    }
    if (fds[1].revents) Accept();
    if (fds[2].revents) ReadClient();
    SendDue();
  }
}

void TComPortServer::Accept() {
  int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(Lock);
  ++Accepted;
  Changed.notify_all();
  if (Client >= 0) {  // one client at a time
    if (!Busy.empty()) SendAll(fd, reinterpret_cast<const std::uint8_t*>(Busy.data()), Busy.size());
    ::close(fd);
    return;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The decoder starts afresh for the new client, but the recorded data, requests and options run
  // on across connections.
  Client = fd;
  State = InData;
}

void TComPortServer::ReadClient() {
  std::uint8_t buffer[4096];
  std::lock_guard<std::mutex> hold(Lock);
  // Another thread may have dropped the client since poll returned. If Accept has just put a new
  // one in its place, MSG_DONTWAIT turns the stale readiness into a harmless EAGAIN.
  if (Client < 0) return;
  ssize_t n = ::recv(Client, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    if (Silent) {
      End = n == 0 ? TEnd::Orderly : TEnd::Reset;
    } else {
      ::close(Client);
      Client = -1;
    }
  } else if (n > 0) {
    RawIn.insert(RawIn.end(), buffer, buffer + n);
    // State, PendingVerb and Sub are members, so a command cut between two reads is carried on in
    // the next.
    for (ssize_t i = 0; i < n; ++i) Decode(buffer[i]);
    if (Silent && !EachRead.empty()) SendAll(Client, EachRead.data(), EachRead.size());
  }
  Changed.notify_all();
}

// Called with Lock held.
void TComPortServer::Decode(std::uint8_t c) {
  // For example 255 253 3 goes InData, Iac, Verb with DO pending, and is answered 255 251 3;
  // nothing of it reaches DataIn.
  switch (State) {
    case InData:
      if (c == IAC)
        State = Iac;
      else
        DataIn.push_back(c);
      return;
    case Iac:
      if (c == IAC) {
        DataIn.push_back(IAC);
        State = InData;
      } else if (c >= WILL) {
        PendingVerb = c;
        State = Verb;
      } else if (c == SB) {
        Sub.clear();
        State = Sb;
      } else {
        // Other commands, such as 241, carry no option byte and are dropped.
        State = InData;
      }
      return;
    case Verb: {
      State = InData;
      // Recorded before the mode is looked at, so Options shows the verbs even when nothing is
      // answered.
      OptionsIn.emplace_back(PendingVerb, c);
      if (Mode == TMode::Mute) return;
      // DO for ComPort falls through to WONT below: the server accepts that option from the client
      // but does not offer it itself. WONT and DONT get no answer.
      bool known = (c == 0 && Mode != TMode::RefuseBinary) || c == 3 || c == ComPort;
      if (PendingVerb == WILL && c == ComPort)
        Answer({IAC, Mode == TMode::RefuseComPort ? DONT : DO, ComPort});
      else if (PendingVerb == WILL && known)
        Answer({IAC, DO, c});
      else if (PendingVerb == DO && known && c != ComPort)
        Answer({IAC, WILL, c});
      else if (PendingVerb == WILL)
        Answer({IAC, DONT, c});
      else if (PendingVerb == DO)
        Answer({IAC, WONT, c});
      return;
    }
    case Sb:
      if (c == IAC)
        State = SbIac;
      else
        Sub.push_back(c);
      return;
    case SbIac:
      if (c == IAC) {
        Sub.push_back(IAC);
        State = Sb;
        return;
      }
      State = InData;
      if (c != SE || Sub.empty() || Sub[0] != ComPort) return;
      // What is left is the code, then the value with doubled 255s already made single.
      Sub.erase(Sub.begin());
      RequestsIn.push_back(Sub);
      if ((Mode != TMode::Agree && Mode != TMode::NoStopSizeAnswer) || Sub.empty()) return;
      if (Mode == TMode::NoStopSizeAnswer && Sub[0] == 4) return;
      // Settings and purges are answered with what was asked; the
      // line-state mask is not, as some servers do.
      if ((Sub[0] >= 1 && Sub[0] <= 4) || Sub[0] == 12) {
        // An answer's code is the request's plus 100: code 1 with 0 0 37 128 (9600) returns as 255
        // 250 44 101 0 0 37 128 255 240.
        TBytes reply{IAC, SB, ComPort, static_cast<std::uint8_t>(Sub[0] + 100)};
        TBytes value(Sub.begin() + 1, Sub.end());
        // There is no break, so the last value given for a code wins.
        for (const auto& own : OwnAnswers)
          if (own.first == Sub[0]) value = own.second;
        for (std::uint8_t v : value) {
          reply.push_back(v);
          if (v == IAC) reply.push_back(IAC);
        }
        reply.insert(reply.end(), {IAC, SE});
        Answer(reply);
      }
      return;
  }
}

// Called with Lock held.
void TComPortServer::Answer(const TBytes& reply) {
  if (AnswerDelay.count() > 0) {
    Delayed.push_back({std::chrono::steady_clock::now() + AnswerDelay, reply});
    return;
  }
  if (Client >= 0) SendAll(Client, reply.data(), reply.size());
}

void TComPortServer::SendDue() {
  std::lock_guard<std::mutex> hold(Lock);
  const auto now = std::chrono::steady_clock::now();
  std::size_t due = 0;
  // Stops at the first answer not yet due, which relies on the queue being in due order.
  while (due < Delayed.size() && Delayed[due].Due <= now) {
    if (Client >= 0) SendAll(Client, Delayed[due].Bytes.data(), Delayed[due].Bytes.size());
    ++due;
  }
  Delayed.erase(Delayed.begin(), Delayed.begin() + static_cast<std::ptrdiff_t>(due));
}

int TComPortServer::MsToNextDue() const {
  std::lock_guard<std::mutex> hold(Lock);
  if (Delayed.empty()) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
  // answer was due.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(Delayed.front().Due - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Answers already queued keep their due time. Since only the front is looked at, a shorter delay
// set while some wait leaves newer answers behind them.
void TComPortServer::DelayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(Lock);
  AnswerDelay = delay;
}

void TComPortServer::AnswerSettingWith(std::uint8_t code, const TBytes& value) {
  std::lock_guard<std::mutex> hold(Lock);
  OwnAnswers.emplace_back(code, value);
}

void TComPortServer::BusyWords(const std::string& words) {
  std::lock_guard<std::mutex> hold(Lock);
  Busy = words;
}

void TComPortServer::SilentAtEnd(const TBytes& answerEachRead) {
  std::lock_guard<std::mutex> hold(Lock);
  Silent = true;
  EachRead = answerEachRead;
}

TComPortServer::TEnd TComPortServer::Ended() const {
  std::lock_guard<std::mutex> hold(Lock);
  return End;
}

// Lock keeps these bytes from mixing with the loop's answers, but not with a running flood; pass
// them to StartFlood as pieces for that.
void TComPortServer::SendRaw(const TBytes& bytes) {
  std::lock_guard<std::mutex> hold(Lock);
  if (Client >= 0) SendAll(Client, bytes.data(), bytes.size());
}

void TComPortServer::StartFlood(TFlood kind, std::vector<TBytes> pieces, std::size_t every) {
  // A finished flood's thread is still joinable, and assigning over a joinable std::thread would
  // terminate the process.
  EndFloodNow();
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(Lock);
    // With a descriptor of its own, the flood is not affected when the loop closes Client and the
    // number is used again.
    if (Client >= 0) fd = ::dup(Client);
  }
  if (fd < 0) {
    ADD_FAILURE() << "no client to flood";
    return;
  }
  FloodStop = false;
  FloodEnded = false;
  FloodSent = 0;
  FloodUnitsSent = 0;
  FloodThread = std::thread([this, fd, kind, pieces = std::move(pieces), every] {
    Flood(fd, kind, pieces, every);
    ::close(fd);
    FloodEnded = true;
    Changed.notify_all();
  });
}

void TComPortServer::StopFlood() { FloodStop = true; }

void TComPortServer::EndFloodNow() {
  if (!FloodThread.joinable()) return;
  FloodStop = true;
  // Ends the flood's poll, which has no timeout; FloodStop alone is seen only between chunks.
  std::uint64_t one = 1;
  (void)!::write(FloodAbort, &one, sizeof one);
  FloodThread.join();
  // Drained after the join, or the next flood would end at its first wait.
  std::uint64_t n;
  (void)!::read(FloodAbort, &n, sizeof n);
}

// Whole chunks of units, each piece after its share of them, until stopped,
// aborted or the connection fails.
void TComPortServer::Flood(int fd, TFlood kind, std::vector<TBytes> pieces, std::size_t every) {
  // Returns false when the connection fails or the flood is aborted, which can leave a chunk cut
  // in the middle of a unit.
  auto sendWhole = [&](const TBytes& chunk) {
    for (std::size_t at = 0; at < chunk.size();) {
      ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        FloodSent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd pf[2] = {{fd, POLLOUT, 0}, {FloodAbort, POLLIN, 0}};
      FloodWaiting = true;
      int r = ::poll(pf, 2, -1);
      FloodWaiting = false;
      if (r < 0 && errno != EINTR) return false;
      if (pf[1].revents) return false;
    }
    return true;
  };
  const bool sub = kind == TFlood::Subnegotiation;
  const TBytes beginSub{IAC, SB, ComPort}, endSub{IAC, SE};
  if (sub && !sendWhole(beginSub)) return;
  // One chunk of whole units, an even number of them, made once: sent
  // again and again it keeps the connection as full as it can be.
  constexpr std::size_t ChunkBytes = 64 * 1024;
  TBytes chunk;
  std::uint64_t units = 0;
  // An even count keeps the alternation going from one chunk to the next. Line-state reports take
  // 7 bytes: 9363 would pass 64 KiB, so 9364 are made, 65548 bytes.
  for (; chunk.size() < ChunkBytes || units % 2; ++units) {
    switch (kind) {
      case TFlood::Options:
        chunk.insert(chunk.end(), {IAC, units % 2 ? DO : WILL, static_cast<std::uint8_t>(100 + units % 50)});
        break;
      case TFlood::Subnegotiation:
        chunk.push_back(0x01);
        break;
      case TFlood::Nop:
        chunk.insert(chunk.end(), {IAC, 241});
        break;
      case TFlood::LineState:
        chunk.insert(chunk.end(), {IAC, SB, ComPort, 106, static_cast<std::uint8_t>(units % 2 ? 0x06 : 0x08), IAC, SE});
        break;
    }
  }
  std::size_t nextPiece = 0, sinceLast = 0;
  while (!FloodStop) {
    // Checked only between chunks: with every at 100000 and chunks of 65536, a piece goes out
    // after the second. With 0 the first piece goes before any flood chunk.
    if (nextPiece < pieces.size() && sinceLast >= every) {
      TBytes piece;
      if (sub) piece = endSub;
      piece.insert(piece.end(), pieces[nextPiece].begin(), pieces[nextPiece].end());
      if (sub) piece.insert(piece.end(), beginSub.begin(), beginSub.end());
      if (!sendWhole(piece)) return;
      ++nextPiece;
      sinceLast = 0;
    }
    if (!sendWhole(chunk)) return;
    FloodUnitsSent += units;
    sinceLast += chunk.size();
  }
  // Reached on a stop between chunks; a flood aborted while waiting returns earlier and leaves the
  // subnegotiation open.
  if (sub) sendWhole(endSub);
}

void TComPortServer::SendComPort(std::uint8_t code, const TBytes& value) {
  TBytes m{IAC, SB, ComPort, code};
  for (std::uint8_t v : value) {
    m.push_back(v);
    if (v == IAC) m.push_back(IAC);
  }
  m.insert(m.end(), {IAC, SE});
  SendRaw(m);
}

void TComPortServer::HoldReading(bool hold) {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Hold = hold;
  }
  // The loop may be asleep in poll with the descriptor set it built before the change.
  Wake();
}

void TComPortServer::Drop(bool reset) {
  EndFloodNow();  // its copy of the descriptor would keep the connection up
  {
    std::lock_guard<std::mutex> hold(Lock);
    if (Client < 0) return;
    if (reset) {
      // Linger on with a time of 0 makes close send a reset instead of an orderly end.
      linger l{1, 0};
      ::setsockopt(Client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(Client);
    Client = -1;
    // Cleared so that Run polls the next client, which it would not do while an end is noted.
    End = TEnd::None;
  }
  Wake();
}

void TComPortServer::Reset() { Drop(true); }
void TComPortServer::Close() { Drop(false); }

TComPortServer::TBytes TComPortServer::Data() const {
  std::lock_guard<std::mutex> hold(Lock);
  return DataIn;
}
std::vector<TComPortServer::TBytes> TComPortServer::Requests() const {
  std::lock_guard<std::mutex> hold(Lock);
  return RequestsIn;
}
std::vector<std::pair<std::uint8_t, std::uint8_t>> TComPortServer::Options() const {
  std::lock_guard<std::mutex> hold(Lock);
  return OptionsIn;
}
TComPortServer::TBytes TComPortServer::Raw() const {
  std::lock_guard<std::mutex> hold(Lock);
  return RawIn;
}
int TComPortServer::Connections() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Accepted;
}

int TComPortServer::Unread() const {
  std::lock_guard<std::mutex> hold(Lock);
  int n = 0;
  if (Client < 0 || ::ioctl(Client, FIONREAD, &n) != 0) return 0;
  return n;
}

void TComPortServer::SmallBuffers() {
  // Taken over by the connections accepted from here on.
  int size = 4096;
  ::setsockopt(Listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool TComPortServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) const {
  // pred takes the lock itself through the accessors, so it is checked
  // between notifications, with a short cap so nothing is missed.
  auto end = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> hold(Lock);
  for (;;) {
    // Lock is not recursive, so a pred that calls an accessor would deadlock if it were held. The
    // pred runs before the deadline is checked, so at least once.
    hold.unlock();
    bool done = pred();
    hold.lock();
    if (done) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    Changed.wait_until(hold, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

// Counts data from all connections so far, without the Telnet commands.
bool TComPortServer::WaitForData(std::size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Data().size() >= count; }, deadline);
}

bool TComPortServer::WaitConnected(std::chrono::milliseconds deadline) const {
  // Stays true once a client has been accepted, even after it has gone.
  return WaitFor([&] { return Connections() > 0; }, deadline);
}

}  // namespace testsupport
