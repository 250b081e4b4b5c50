#pragma once
// What a soak does on every reader: the command, how many rounds or how
// long, the pace, and what ends it early.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/LineChoice.h"

struct TSoakPlan {
  std::vector<unsigned char> Bytes;  // the command of every round
  TLineChoice Line;  // its Device is not used: each reader has its own
  // One of these ends the run: so many rounds, or no round started after
  // so long (the round under way then is finished). Neither: until Stop.
  std::optional<std::uint64_t> Rounds;
  std::optional<std::int64_t> ForMs;
  int IntervalMs = 0;  // start to start; 0: the next round as soon as one ends
  int TimeoutMs = 1000;  // for the reply
  std::optional<int> Expect;  // the status that passes; any status when not set
  std::uint64_t MaxFailures = 0;  // failed rounds a reader may have and still pass
  bool StopOnFailure = false;     // end every reader at the first failure past MaxFailures
  // After a lost line the port is opened again after this, doubling up to
  // the most, back to the first once it opens.
  int ReopenFirstMs = 200;
  int ReopenMostMs = 5000;
};
