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
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t ComPort = 44;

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
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (Listener < 0 || WakeFd < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Listener, 4) != 0 || ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    return;
  }
  PortNumber = ntohs(a.sin_port);
  Loop = std::thread([this] { Run(); });
}

TComPortServer::~TComPortServer() {
  Stopping = true;
  Wake();
  if (Loop.joinable()) Loop.join();
  if (Client >= 0) ::close(Client);
  if (Listener >= 0) ::close(Listener);
  if (WakeFd >= 0) ::close(WakeFd);
}

void TComPortServer::Wake() {
  std::uint64_t one = 1;
  (void)!::write(WakeFd, &one, sizeof one);
}

void TComPortServer::Run() {
  while (!Stopping) {
    pollfd fds[3] = {{WakeFd, POLLIN, 0}, {Listener, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> hold(Lock);
      if (Client >= 0 && !Hold) fds[2].fd = Client;
    }
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      std::uint64_t n;
      (void)!::read(WakeFd, &n, sizeof n);
    }
    if (fds[1].revents) Accept();
    if (fds[2].revents) ReadClient();
  }
}

void TComPortServer::Accept() {
  int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(Lock);
  ++Accepted;
  Changed.notify_all();
  if (Client >= 0) {  // one client at a time
    ::close(fd);
    return;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Client = fd;
  State = InData;
}

void TComPortServer::ReadClient() {
  std::uint8_t buffer[4096];
  std::lock_guard<std::mutex> hold(Lock);
  if (Client < 0) return;
  ssize_t n = ::recv(Client, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    ::close(Client);
    Client = -1;
  } else if (n > 0) {
    RawIn.insert(RawIn.end(), buffer, buffer + n);
    for (ssize_t i = 0; i < n; ++i) Decode(buffer[i]);
  }
  Changed.notify_all();
}

// Called with Lock held.
void TComPortServer::Decode(std::uint8_t c) {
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
        State = InData;
      }
      return;
    case Verb: {
      State = InData;
      OptionsIn.emplace_back(PendingVerb, c);
      if (Mode == TMode::Mute) return;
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
      Sub.erase(Sub.begin());
      RequestsIn.push_back(Sub);
      if ((Mode != TMode::Agree && Mode != TMode::NoStopSizeAnswer) || Sub.empty()) return;
      if (Mode == TMode::NoStopSizeAnswer && Sub[0] == 4) return;
      // Settings and purges are answered with what was asked; the
      // line-state mask is not, as some servers do.
      if ((Sub[0] >= 1 && Sub[0] <= 4) || Sub[0] == 12) {
        TBytes reply{IAC, SB, ComPort, static_cast<std::uint8_t>(Sub[0] + 100)};
        for (std::size_t i = 1; i < Sub.size(); ++i) {
          reply.push_back(Sub[i]);
          if (Sub[i] == IAC) reply.push_back(IAC);
        }
        reply.insert(reply.end(), {IAC, SE});
        Answer(reply);
      }
      return;
  }
}

void TComPortServer::Answer(const TBytes& reply) {
  if (Client >= 0) SendAll(Client, reply.data(), reply.size());
}

void TComPortServer::SendRaw(const TBytes& bytes) {
  std::lock_guard<std::mutex> hold(Lock);
  Answer(bytes);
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
  Wake();
}

void TComPortServer::Drop(bool reset) {
  {
    std::lock_guard<std::mutex> hold(Lock);
    if (Client < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(Client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(Client);
    Client = -1;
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
    hold.unlock();
    bool done = pred();
    hold.lock();
    if (done) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    Changed.wait_until(hold, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

bool TComPortServer::WaitForData(std::size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Data().size() >= count; }, deadline);
}

bool TComPortServer::WaitConnected(std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Connections() > 0; }, deadline);
}

}  // namespace testsupport
