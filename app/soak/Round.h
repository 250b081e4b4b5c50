#pragma once
// One round of a soak: the command sent, the first block after it taken as
// the reply, and the verdict on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soak/Verdict.h"

#include "run/Outcome.h"

// The quiet time that ends a block is in every round's time.
inline constexpr double QuietMs = BlockQuietMs;
inline constexpr std::size_t FullBlock = FullBlockBytes;

struct TRoundResult {
  std::uint64_t Round = 0;  // from 1
  double TMs = 0;           // when the round started, since the run started
  ERoundVerdict Verdict = ERoundVerdict::Pass;
  std::optional<int> Status;    // the reply's status digit
  std::optional<double> RttMs;  // from the send to the reply's hand-over
  std::string Reply;            // the reply's bytes
  std::vector<std::string> LineErrors;  // "Comm Event: ..." texts since the last round
  // Bytes that came before the command (since the last round, or in a
  // block handed over too soon after the send to have begun after it):
  // never taken as the reply.
  std::size_t BytesBefore = 0;

  bool Passed() const { return Verdict == ERoundVerdict::Pass; }
  // When the reply's last byte came after the send: the round time less the
  // quiet time. For a one-byte status it is when its only byte came.
  std::optional<double> AnswerMs() const {
    if (!RttMs || Reply.size() >= FullBlock) return std::nullopt;
    return *RttMs > QuietMs ? *RttMs - QuietMs : 0.0;
  }
};

// The verdict of a round from what came: a lost line before everything,
// then a line error, no reply, a reply without a status, another status
// than expected.
ERoundVerdict VerdictOf(bool LostLine, const std::vector<std::string>& LineErrors, bool Replied,
                        std::optional<int> Status, std::optional<int> Expect);
