#include "run/StandardError.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "PelComm32.h"
#include "run/OutputDescriptor.h"

namespace {

// A pipe takes a write this long whole or not at all, so lines from
// several threads never mix and a line is never left half written.
constexpr std::size_t Whole = PIPE_BUF;
constexpr char CutMark[] = " [cut]";

struct TState {
  std::mutex Lock;  // held only over a write that does not wait
  // Until taken: written only when poll says a pipe has room.
  TOutputDescriptor Out{STDERR_FILENO, false, false, true};
  std::uint64_t Dropped = 0;
  bool Torn = false;  // part of a line went out: the next starts on a line of its own
};

// Never destroyed, and made without the heap: a worker that was let go may
// still say a line while the program's statics go away.
TState& State() noexcept {
  alignas(TState) static unsigned char storage[sizeof(TState)];
  static TState* state = new (storage) TState;
  return *state;
}

std::size_t DroppedNote(char* Buffer, std::size_t Size, std::uint64_t Count) noexcept {
  const int n = std::snprintf(Buffer, Size, "cardprobe: standard error: %llu %s dropped (it took none of them at once)",
                              static_cast<unsigned long long>(Count), Count == 1 ? "line" : "lines");
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), Size - 1);
}

// Where a cut leaves no half character behind.
std::size_t CutAt(const char* Text, std::size_t Room) noexcept {
  while (Room > 0 && (static_cast<unsigned char>(Text[Room]) & 0xC0) == 0x80) --Room;
  return Room;
}

// Text and the count before it, as one write; with Text null, the count alone.
void Emit(const char* Text, std::size_t Length, bool Cut) noexcept {
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (!Text && s.Dropped == 0) return;
  char buffer[Whole];
  std::size_t used = 0;
  if (s.Torn) buffer[used++] = '\n';
  if (s.Dropped > 0) {
    used += DroppedNote(buffer + used, Whole - used, s.Dropped);
    buffer[used++] = '\n';
  }
  if (Text) {
    const std::size_t room = Whole - used - 1;
    if (Cut || Length > room) {
      const std::size_t kept = CutAt(Text, std::min(Length, room - (sizeof CutMark - 1)));
      std::memcpy(buffer + used, Text, kept);
      used += kept;
      std::memcpy(buffer + used, CutMark, sizeof CutMark - 1);
      used += sizeof CutMark - 1;
    } else {
      std::memcpy(buffer + used, Text, Length);
      used += Length;
    }
    buffer[used++] = '\n';
  }
  const long n = WriteWhatFits(s.Out, buffer, used);
  if (n == static_cast<long>(used)) {
    s.Dropped = 0;
    s.Torn = false;
    return;
  }
  if (Text) ++s.Dropped;
  if (n > 0) s.Torn = true;
}

void ComponentLine(const char* Line) { SayOnStandardError(Line ? Line : ""); }

void QtMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
  try {
    const QByteArray text = qFormatLogMessage(Type, Context, Message).toLocal8Bit();
    SayOnStandardError(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  } catch (...) {
    // No memory to put it into words: dropped, and counted as such.
    TState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    ++s.Dropped;
  }
}

// Whether Count more descriptors can be had now.
bool Spare(int Count) {
  int held[4];
  int n = 0;
  while (n < Count && (held[n] = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0) ++n;
  const bool spare = n == Count;
  while (n > 0) ::close(held[--n]);
  return spare;
}

}  // namespace

void TakeStandardError() {
  TOutputDescriptor out = WritableWithoutWaiting(STDERR_FILENO);
  // Under a limit so low that our description would take the event loop's
  // last descriptors, the loop comes first (it cannot start without them)
  // and standard error stays guarded by poll.
  if (out.Own && !Spare(2)) {
    ::close(out.Fd);
    out = TOutputDescriptor{STDERR_FILENO, false, false, true};
  }
  {
    TState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    s.Out = out;
  }
  qInstallMessageHandler(QtMessage);
  pelcomm::SetDebugOutput(ComponentLine);
}

void SayOnStandardError(std::string_view Line) noexcept { Emit(Line.data(), Line.size(), false); }

void SayOnStandardErrorF(const char* Format, ...) noexcept {
  char text[Whole];
  va_list args;
  va_start(args, Format);
  const int n = std::vsnprintf(text, sizeof text, Format, args);
  va_end(args);
  if (n < 0) return;
  const bool cut = static_cast<std::size_t>(n) >= sizeof text;
  Emit(text, cut ? sizeof text - 1 : static_cast<std::size_t>(n), cut);
}

std::uint64_t StandardErrorDropped() noexcept {
  TState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  return s.Dropped;
}

void SayStandardErrorDropped() noexcept { Emit(nullptr, 0, false); }
