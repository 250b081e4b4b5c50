#pragma once
// What every figure's benchmark shares: the sizes of a run, the GUI
// thread's event loop, the component set up as the program sets it up.
#include <sys/types.h>

#include <QEventLoop>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PelComm32.h"
#include "PelCommTypes.h"
#include "Report.h"

namespace bench {

inline constexpr double MiB = 1024.0 * 1024.0;
inline constexpr double GiB = 1024.0 * MiB;
inline constexpr double Interval = pelcomm::ReadIntervalTimeout / 1000.0;

extern std::FILE* Log;  // the real standard error; fd 2 itself is muted
// --readers: the receive readers to run, by name (all when empty), for a
// profile of one of them.
extern std::vector<std::string> ReaderFilter;
// --feeds: the receive feeds to run (full, gapped, w2048; all when empty).
extern std::vector<std::string> FeedFilter;

struct TSizes {
  std::uint64_t RxBytes, RxGappedBytes, TxBytes;
  // A stream stops early at its cap, so a slow or busy machine still ends
  // in time; its figure is then over what did arrive.
  double RxCapS, TxCapS;
  int RxRounds, TxRounds;
  // Bursts for the component's latency, and for each baseline's.
  int Bursts, BaselineBursts;
  int CloseCycles, StreamingCloseCycles, OpenCloseCycles, SendWaits;
  double IdleS;
  // Streamed in while the handler takes 1 ms a block: 2 MiB/s at most.
  std::uint64_t SlowHandlerBytes;
  double PacedS;  // each run of a line at its real rate
};
inline constexpr TSizes Full{256u << 20, 8u << 20, 64u << 20, 8.0, 4.0, 3, 3, 100, 40, 100, 50, 200, 3, 5.0, 16u << 20, 1.5};
inline constexpr TSizes Quick{32u << 20, 1u << 20, 16u << 20, 2.0, 1.5, 3, 1, 50, 20, 20, 10, 40, 1, 1.0, 6u << 20, 0.5};

double Median(const std::vector<double>& v);
// The median and the tail of a figure, as KEY_p50 and KEY_p99.
void SetMedianAndTail(TReport& r, const std::string& key, const std::vector<double>& samples);

// The GUI thread's event loop, run until a condition holds or time is up;
// Wake() ends the wait early from a handler.
class TPump {
 public:
  bool Until(const std::function<bool()>& done, double timeoutS);
  void For(double seconds);
  void Wake();

 private:
  QEventLoop* Current = nullptr;
};

// COM1 at 9600 8N1, as the program opens it.
void PrepareComponent(pelcomm::TPelComm32& port);
void Require(bool ok, const std::string& what);
pid_t WorkerTid(const char* name);  // 0 when there is no such thread

}  // namespace bench
