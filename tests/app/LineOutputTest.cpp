// Lines written from the GUI thread never wait on their reader: a pipe
// nobody reads takes what fits and the rest waits within the bound; what
// waits goes out in order once the reader takes it; the description the
// program shares with its shell stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "Await.h"
#include "Pipe.h"
#include "run/LineOutput.h"
#include "run/OutputDescriptor.h"
#include "TempDir.h"

using namespace testsupport;

namespace {

// Line i: its number, then filler to 1 KiB with the newline.
std::string NumberedLine(int i) {
  std::string line = std::to_string(i) + ' ';
  line.resize(1023, 'x');
  return line + '\n';
}

std::string Available(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

bool NonBlocking(int fd) { return ::fcntl(fd, F_GETFL) & O_NONBLOCK; }

}  // namespace

TEST(LineOutput, APipeNobodyReadsTakesWhatFitsThenTheBoundEndsIt) {
  TPipe pipe;
  ::fcntl(pipe.Read(), F_SETFL, O_NONBLOCK);
  TLineOutput out("test output", WritableWithoutWaiting(pipe.Write()), 256 * 1024);
  int changes = 0;
  out.OnChange = [&] { ++changes; };
  int lines = 0;
  while (!out.Failed() && lines < 10000) out.Write(NumberedLine(lines++));
  EXPECT_EQ(out.Failure(), "the reader does not keep up: 256 KiB wait unread");
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(NonBlocking(pipe.Write())) << "the shared description was made non-blocking";
  // What went out is whole lines, in order, and nothing more follows.
  const std::string got = Available(pipe.Read());
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() % 1024, 0u);
  for (std::size_t i = 0; i < got.size() / 1024; ++i) EXPECT_EQ(got.substr(i * 1024, 1024), NumberedLine(int(i)));
  out.Write(NumberedLine(lines));
  QCoreApplication::processEvents();
  EXPECT_TRUE(Available(pipe.Read()).empty());
}

TEST(LineOutput, WhatWaitsGoesOutInOrderAsTheReaderTakesIt) {
  TPipe pipe;
  ::fcntl(pipe.Read(), F_SETFL, O_NONBLOCK);
  TLineOutput out("test output", WritableWithoutWaiting(pipe.Write()));
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    expected += NumberedLine(i);
    out.Write(NumberedLine(i));
  }
  EXPECT_GT(out.Waiting(), 0u) << "a pipe takes 500 KiB at once";
  std::string got;
  EXPECT_TRUE(Await([&] {
    got += Available(pipe.Read());
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(out.Done());
  EXPECT_EQ(out.Written(), expected.size());
}

// Each kind of place standard output may be: what the program writes
// through, and the one line a failure gives.
TEST(LineOutput, EachKindOfOutputIsWrittenWithoutWaiting) {
  TTempDir temp;
  ASSERT_FALSE(temp.Path.empty());
  // As the program does from the start of main.
  struct TIgnoredSigpipe {
    void (*Old)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~TIgnoredSigpipe() { std::signal(SIGPIPE, Old); }
  } ignored;
  TPipe pipe, closed;
  closed.CloseRead();
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const int file = ::open((temp / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  struct TCase {
    const char* Name;
    int Fd;
    std::optional<bool> Own;  // a description of the program's own (either, where kernels differ)
    const char* Failure;      // after one line
  } cases[] = {
      {"pipe", pipe.Write(), true, ""},
      {"file", file, false, ""},
      {"socket", sockets[0], false, ""},
      {"closed pipe", closed.Write(), std::nullopt, "Broken pipe"},
      {"full disk", full, true, "No space left on device"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOutputDescriptor d = WritableWithoutWaiting(c.Fd);
    if (c.Own) {
      EXPECT_EQ(d.Own, *c.Own);
    }
    if (d.Own) {
      EXPECT_TRUE(NonBlocking(d.Fd));
    }
    EXPECT_FALSE(NonBlocking(c.Fd));
    TLineOutput out(c.Name, d);
    out.Write("one line\n");
    EXPECT_EQ(out.Failure(), c.Failure);
    EXPECT_EQ(out.Written(), *c.Failure ? 0u : 9u);
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
  ::close(file);
  ::close(full);
}
