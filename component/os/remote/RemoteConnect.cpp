#include "RemoteConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "../Descriptor.h"
#include "../Error.h"
#include "../Tick.h"
#include "../Wait.h"

namespace pelcomm::os {

namespace {

// Keepalive probes after 10 s of silence, every 5 s, 4 unanswered: gone.
constexpr int KeepIdleS = 10, KeepIntervalS = 5, KeepCount = 4;
// Data sent and never acknowledged counts as a loss after the same time.
constexpr unsigned UserTimeoutMs = 30000;

struct TAddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) ::freeaddrinfo(a);
  }
};
using TAddrList = std::unique_ptr<addrinfo, TAddrInfoFree>;

// getaddrinfo has no time limit of its own. A name is looked up on a
// thread of its own, and the caller waits only until the deadline; a
// lookup still running then finishes on its own and its answer is dropped.
struct TLookup {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  int Result = EAI_AGAIN;
  int SystemError = 0;  // errno, for EAI_SYSTEM
  TAddrList List;
};

TStatus Resolve(const std::string& host, std::uint16_t port, std::int64_t deadlineMs, TAddrList& list,
                std::string& detail) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  // An address needs no lookup and is answered at once.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    list.reset(found);
    return {};
  }
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  auto lookup = std::make_shared<TLookup>();
  try {
    std::thread([lookup, host, service, hints] {
      addrinfo* result = nullptr;
      int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      const int systemError = errno;
      std::lock_guard<std::mutex> hold(lookup->Lock);
      lookup->Result = r;
      lookup->SystemError = systemError;
      lookup->List.reset(r == 0 ? result : nullptr);
      lookup->Finished = true;
      lookup->Done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return TError{EAGAIN, "getaddrinfo"};
  }
  std::unique_lock<std::mutex> hold(lookup->Lock);
  std::int64_t left = deadlineMs - MonotonicMs();
  if (left < 0) left = 0;
  if (!lookup->Done.wait_for(hold, std::chrono::milliseconds(left), [&] { return lookup->Finished; })) {
    detail = "cannot resolve " + host + ": no answer in time";
    return TError{ETIMEDOUT, "getaddrinfo"};
  }
  // No such name, or no address for it: not a route that failed.
  if (lookup->Result != 0) {
    detail = "cannot resolve " + host + ": " +
             (lookup->Result == EAI_SYSTEM ? std::strerror(lookup->SystemError) : ::gai_strerror(lookup->Result));
    return TError{EHOSTUNREACH, "getaddrinfo"};
  }
  list = std::move(lookup->List);
  return {};
}

void SetOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = KeepIdleS, interval = KeepIntervalS, count = KeepCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  unsigned timeout = UserTimeoutMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

// One address: the connected socket, or the error.
TResult<int> ConnectOne(const addrinfo& a, std::int64_t deadlineMs) {
  int fd = KeepAboveStandard(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (fd < 0) return LastError("socket");
  TError error;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (TError refused = LastError("connect"); refused.Code != EINPROGRESS && refused.Code != EINTR) {
      error = refused;
    } else {
      TWaitItem item{fd, WaitWritable, 0};
      TResult<int> ready = WaitUntil(&item, 1, deadlineMs);
      int result = 0;
      socklen_t size = sizeof result;
      if (!ready)
        error = ready.Error;
      else if (ready.Value == WAIT_TIMEOUT)
        error = TError{ETIMEDOUT, "connect"};
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0)
        error = LastError("getsockopt");
      else if (result != 0)
        error = TError{result, "connect"};
    }
  }
  if (error) {
    ::close(fd);
    return error;
  }
  SetOptions(fd);
  return fd;
}

}  // namespace

TResult<int> ConnectTcp(const std::string& host, std::uint16_t port, std::int64_t deadlineMs, std::string& detail) {
  TAddrList list;
  if (TStatus resolved = Resolve(host, port, deadlineMs, list, detail); !resolved) return resolved.Error;
  TError error{EHOSTUNREACH, "connect"};
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    TResult<int> fd = ConnectOne(*a, deadlineMs);
    if (fd) return fd;
    error = fd.Error;
    if (error.Code == ETIMEDOUT) break;
  }
  return error;
}

}  // namespace pelcomm::os
