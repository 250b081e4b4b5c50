#pragma once
// Drives tests/child/LineChild.cpp around a pseudo-terminal the test holds:
// commands in, one answer each, with the blocks and hang-ups it reports
// kept aside.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PtyPair.h"

namespace testsupport {

inline std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class TLineChildDriver {
 public:
  // trace: the file named by --trace, none when empty; standardError: the
  // child's, the test's own when -1.
  TLineChildDriver(const TPtyPair& pty, const std::string& trace = "", int standardError = -1)
      : Child(Arguments(pty, trace), standardError) {}

  // The answer to one command, or nothing when none comes by the deadline.
  std::optional<std::string> Ask(const std::string& command,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    if (!Child.WriteLine(command)) return std::nullopt;
    return Answer(deadline);
  }

  // Waits until the child has reported this block (hex) or a hang-up.
  bool AwaitEvent(const std::string& event, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (const std::string& e : Events)
        if (e == event) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> line = Child.ReadLine(left);
      if (!line) return false;
      if (!Keep(*line)) Unexpected.push_back(*line);
    }
  }

  // Data both ways: a block in, delivered; a block out, on the line.
  void ExpectBothWays(TPtyPair& pty, const std::string& in, const std::string& out) {
    Events.clear();
    pty.Write(in.data(), in.size());
    EXPECT_TRUE(AwaitEvent("data " + HexOf(in))) << "nothing received";
    EXPECT_EQ(Ask("send " + HexOf(out)), "sent");
    std::vector<unsigned char> sent = pty.ReadExactly(out.size(), std::chrono::seconds(5));
    EXPECT_EQ(std::string(sent.begin(), sent.end()), out) << "nothing sent";
  }

  // The child's end once its input is closed.
  std::optional<int> Finish(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Child.CloseInput();
    while (Child.ReadLine(deadline)) {
    }
    return Child.Wait(deadline);
  }

  std::vector<std::string> Events;      // "data HEX" and "hangup", in order
  std::vector<std::string> Unexpected;  // answers nobody asked for

 private:
  static std::vector<std::string> Arguments(const TPtyPair& pty, const std::string& trace) {
    std::vector<std::string> args{LINE_CHILD};
    if (!trace.empty()) args.insert(args.end(), {"--trace", trace});
    args.push_back(pty.SlavePath());
    return args;
  }
  bool Keep(const std::string& line) {
    if (line.rfind("data ", 0) != 0 && line != "hangup") return false;
    Events.push_back(line);
    return true;
  }
  std::optional<std::string> Answer(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = Child.ReadLine(left);
      if (!line || !Keep(*line)) return line;
    }
  }

  TChildProcess Child;
};

}  // namespace testsupport
