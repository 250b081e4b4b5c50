/*
 * A Telnet server on the loopback address that plays the remote side of a serial line. One thread
 * takes clients one at a time: Run accepts, Serve has Answer settle the options and line settings,
 * then stays quiet or floods the client as Kind says. The Stop event is written once and never
 * read, so it stays signalled and ends each wait on the way back up to Run.
 */
#include "FarEnd.h"

#include "Probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {
constexpr std::uint8_t IAC = 255, WILL = 251, DO = 253, SB = 250, SE = 240, ComPort = 44;
}

TFarEnd::TFarEnd() {
  Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The port is left at 0, so the kernel picks a free one and getsockname reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (Listener < 0 || Stop < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(Listener, 4) != 0 || ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    throw std::runtime_error("the far end cannot listen on 127.0.0.1");
  Port = ntohs(a.sin_port);
  // Started last, since Run uses Listener and Stop from its first poll.
  Loop = std::thread([this] { Run(); });
}

TFarEnd::~TFarEnd() {
  std::uint64_t one = 1;
  (void)!::write(Stop, &one, sizeof one);
  // Joined before the descriptors are closed, so Run never polls a closed or reused number.
  Loop.join();
  ::close(Listener);
  ::close(Stop);
}

void TFarEnd::Run() {
  for (;;) {
    pollfd p[2] = {{Stop, POLLIN, 0}, {Listener, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[0].revents) return;
    if (!p[1].revents) continue;
    int client = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    Serve(client);
    ::close(client);
  }
}

void TFarEnd::Serve(int client) {
  if (!Answer(client)) return;
  // Read once per connection, after the settings are answered; a later change of Kind counts from
  // the next client.
  TFlood kind = Kind.load();
  if (kind != TFlood::None && kind != TFlood::SilentAtClose) {
    Flood(client, kind);
    return;
  }
  // Quiet: wait for the client to go.
  std::uint8_t drop[4096];
  for (;;) {
    pollfd p[2] = {{Stop, POLLIN, 0}, {client, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[0].revents) return;
    ssize_t n = ::recv(client, drop, sizeof drop, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  // Returning makes Run close the socket. The silent kind holds it open instead, and its poll only
  // looks at Listener, so the waiting client is still there for Run to accept.
  if (kind != TFlood::SilentAtClose) return;
  // Silent: the connection stays until the next client comes (or 5 s).
  pollfd p[2] = {{Stop, POLLIN, 0}, {Listener, POLLIN, 0}};
  ::poll(p, 2, 5000);
}

// Agrees to every option at once and answers the four settings once the
// last of them (the stop size) has come, with the values a 9600 8N1 line has.
bool TFarEnd::Answer(int client) {
  const std::vector<std::uint8_t> agree{IAC, DO, 0, IAC, DO, 3, IAC, DO, ComPort, IAC, WILL, 0, IAC, WILL, 3};
  if (!SendAll(client, agree.data(), agree.size())) return false;
  // The last three bytes seen, kept across reads so that a command split between two of them is
  // still recognised.
  std::uint8_t tail[3] = {0, 0, 0};
  std::uint8_t buffer[4096];
  for (;;) {
    pollfd p[2] = {{Stop, POLLIN, 0}, {client, POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || p[0].revents) return false;
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (tail[0] == IAC && tail[1] == SB && tail[2] == ComPort && buffer[i] == 4) {
        // Each answer carries its command's number plus 100. The speed is four bytes, high byte
        // first: 0x00002580 is 9600.
        const std::vector<std::uint8_t> answers{
            IAC, SB, ComPort, 101, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, ComPort, 102, 8, IAC, SE,
            IAC, SB, ComPort, 103, 1,    IAC,  SE,   IAC, SB, ComPort, 104, 1, IAC, SE};
        return SendAll(client, answers.data(), answers.size());
      }
      tail[0] = tail[1];
      tail[1] = tail[2];
      tail[2] = buffer[i];
    }
  }
}

// Reports at a steady pace, as a line with a fault behind a server sends
// them: ReportsPerS, a batch every 200 us of what is due by then.
void TFarEnd::Report(int client) {
  const std::uint8_t report[] = {IAC, SB, ComPort, 106, 0x0E, IAC, SE};
  std::vector<std::uint8_t> batch;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t reported = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counted from the start and not from the last tick, so a late wakeup is made up by a larger
    // batch: at 10000 a second, a 1 ms gap would owe 10 reports. With nothing due the batch is
    // empty and SendAll returns true at once.
    const auto due = static_cast<std::uint64_t>(elapsed * ReportsPerS);
    batch.clear();
    for (; reported < due; ++reported) batch.insert(batch.end(), std::begin(report), std::end(report));
    if (!SendAll(client, batch.data(), batch.size())) return;
    SentBytes += batch.size();
    pollfd p{Stop, POLLIN, 0};
    timespec tick{0, 200000};
    // The timeout, result 0, is the pace; any other result ends the reports.
    if (::ppoll(&p, 1, &tick, nullptr) != 0) return;
  }
}

void TFarEnd::Flood(int client, TFlood kind) {
  if (kind == TFlood::LineState) {
    Report(client);
    return;
  }
  std::vector<std::uint8_t> chunk;
  if (kind == TFlood::Subnegotiation) {
    const std::uint8_t begin[] = {IAC, SB, ComPort};
    // No IAC SE ever follows, so all the filler sent after this stays inside one endless
    // subnegotiation.
    if (!SendAll(client, begin, sizeof begin)) return;
  }
  // Only whole units are added, so a chunk can be repeated without cutting a command: three-byte
  // units stop at 21846 of them, 65538 bytes.
  for (unsigned unit = 0; chunk.size() < 64 * 1024; ++unit) {
    switch (kind) {
      case TFlood::Options:
      case TFlood::OptionsReply:
        // Runs through options 100 to 149, WILL for the even ones and DO for the odd.
        chunk.insert(chunk.end(), {IAC, unit % 2 ? DO : WILL, static_cast<std::uint8_t>(100 + unit % 50)});
        break;
      case TFlood::Subnegotiation:
        chunk.push_back(0x01);
        break;
      case TFlood::Nop:
        chunk.insert(chunk.end(), {IAC, 241});
        break;
      case TFlood::LineState:
      case TFlood::None:
      case TFlood::SilentAtClose:
        return;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // True from the outset for the other kinds, so only OptionsReply sends the single data byte
  // below.
  bool replied = kind != TFlood::OptionsReply;
  while (SendAll(client, chunk.data(), chunk.size())) {
    SentBytes += chunk.size();
    if (replied || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < ReplyAfterS)
      continue;
    // Goes out between two chunks, hence never inside an option command.
    const std::uint8_t reply = 0x21;
    if (!SendAll(client, &reply, 1)) return;
    ReplySent.store(NowS());
    replied = true;
  }
}

bool TFarEnd::SendAll(int client, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process. A partial send continues from where it stopped.
    ssize_t n = ::send(client, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The client's buffer is full; waiting on Stop as well lets the destructor end a flood that
    // nobody reads.
    pollfd p[2] = {{Stop, POLLIN, 0}, {client, POLLOUT, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[0].revents || (p[1].revents & (POLLERR | POLLHUP))) return false;
  }
  return true;
}

}  // namespace bench
