#pragma once
// One progress line on standard error while a long run goes on, redrawn
// in place at most 4 times a second, and only when standard error is a
// terminal: a log or a pipe gets none of it.
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

class TProgressLine {
 public:
  // Text makes the line when it is drawn.
  TProgressLine(bool Wanted, std::function<std::string()> Text);
  ~TProgressLine();

  bool Shown() const { return On; }
  // Something changed: drawn now, or when a quarter second has passed
  // since the last drawing.
  void Changed();
  // Takes the line away (before other lines go to standard error, and at
  // the end).
  void Clear();

 private:
  void Draw();

  bool On;
  std::function<std::string()> Text;
  QTimer Later;
  std::chrono::steady_clock::time_point Last{};
  bool Drawn = false;
};
