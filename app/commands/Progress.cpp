#include "commands/Progress.h"

#include <unistd.h>

namespace {
constexpr auto Gap = std::chrono::milliseconds(250);

void Put(const std::string& Text) {
  // A terminal that does not take it now misses one drawing, no more.
  std::size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, Text.data() + done, Text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

TProgressLine::TProgressLine(bool Wanted, std::function<std::string()> Text)
    : On(Wanted && ::isatty(STDERR_FILENO) == 1), Text(std::move(Text)) {
  Later.setSingleShot(true);
  QObject::connect(&Later, &QTimer::timeout, [this] { Draw(); });
}

TProgressLine::~TProgressLine() { Clear(); }

void TProgressLine::Changed() {
  if (!On || Later.isActive()) return;
  const auto since = std::chrono::steady_clock::now() - Last;
  if (since >= Gap) {
    Draw();
    return;
  }
  Later.start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Gap - since).count()));
}

void TProgressLine::Draw() {
  if (!On) return;
  Last = std::chrono::steady_clock::now();
  // Appended, not "\r" + Text(): GCC 12 at -O3 sees an overlap in the
  // literal-first operator+ that is not there.
  std::string line = "\r";
  line += Text();
  line += "\x1b[K";
  Put(line);
  Drawn = true;
}

void TProgressLine::Clear() {
  Later.stop();
  if (!Drawn) return;
  Put("\r\x1b[K");
  Drawn = false;
}
