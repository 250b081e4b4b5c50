/*
 * Moves bytes over a descriptor with poll in front of the waits, so a test that goes wrong ends at
 * a time limit instead of hanging. WriteAll reports its failures to the test itself, while the
 * readers hand back what they have and leave the judgement to the caller. ReadLine alone keeps
 * state between calls, in the caller's pending string, so one descriptor needs the same string
 * each time.
 */
#include "FdIo.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace testsupport {

void WriteAll(int fd, const void* data, std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n > 0) {
      p += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    // On a non-blocking descriptor EAGAIN means the line is full. The 5 s start anew at each
    // stall, so a slow reader that keeps taking bytes does not fail the write.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, 5000) > 0) continue;
      ADD_FAILURE() << "the line does not take more";
      return;
    }
    ADD_FAILURE() << "write: " << std::strerror(errno);
    return;
  }
}

std::vector<unsigned char> ReadExactly(int fd, std::size_t count, std::chrono::milliseconds deadline) {
  std::vector<unsigned char> got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.size() < count) {
    // Rounded up, so 0.4 ms left polls for 1 ms rather than ending the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    unsigned char buf[4096];
    // Never takes more than is still missing: for a count of 5000, at most 4096 and then 904, and
    // later bytes stay for the next read.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0)
      got.insert(got.end(), buf, buf + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

std::vector<unsigned char> ReadUntilQuiet(int fd, std::chrono::milliseconds quiet) {
  std::vector<unsigned char> got;
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(quiet.count())) <= 0) break;
    unsigned char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      got.insert(got.end(), buf, buf + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

std::optional<std::string> ReadLine(int fd, std::string& pending, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Looked at before the deadline and fd, so a line already held is returned even when both have
    // run out. "ab\ncd" gives "ab" and leaves "cd".
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (fd < 0 || left.count() <= 0) return std::nullopt;
    pollfd pf{fd, POLLIN, 0};
    int ready = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace testsupport
