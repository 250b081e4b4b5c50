#pragma once
// The outcome of one exchange with the reader: what was seen on the line
// while a command waited for its reply (TExchange), and what that comes to
// (TOutcome: a verdict, the exit status it earns, the texts). The single
// run, the run on several devices and the window judge through here, and
// a repeated run judges each round the same way, one TOutcome per round,
// so every face says the same thing of the same line. Summary.h writes it.
#include <cstddef>
#include <optional>
#include <string>

#include "PelComm32.h"
#include "run/Event.h"

enum class EVerdict {
  Passed,        // a status reply (the one expected, when one was)
  WrongStatus,   // a status other than the one expected
  NoStatus,      // a reply that is no status
  NoReply,       // nothing within the wait
  LineError,     // nothing within the wait, but the line reported an error
  LineLost,      // the line hung up or went away
  NotOpened,     // the port could not be opened
  NotHandedOver, // the bytes never reached the port
  Stopped,       // a signal ended the wait
  OutputFailed,  // the record could not be written
  Ended,         // a monitor's end: it ran its time, or was stopped, as asked
};

// The component hands a block over once the line has been quiet this long,
// or at once when it is full.
inline constexpr double BlockQuietMs = 250;
inline constexpr std::size_t FullBlockBytes = 2048;
// A block handed over SinceSendMs after the command was sent ended before
// it when it came sooner than the quiet time (less a little for the
// component's timer): none of it can answer the command.
bool EndedBeforeTheSend(double SinceSendMs, std::size_t Length);

// What was seen, gathered from the dialogue's events as they come. The
// reply is what comes after the command: blocks before it (a reader that
// talks on its own, a flooding line) are counted, never the reply.
struct TExchange {
  bool HandedOver = true;
  bool Sent = false;
  double SentMs = 0;
  std::size_t BytesBefore = 0;  // in blocks that came before the command
  std::optional<TEvent> Reply;  // the first block received
  std::string LineError;        // the first line-error text
  std::size_t Blocks = 0, BytesIn = 0;
  bool HungUp = false;
  int Signal = 0;               // the first stop signal; 0 for none
  std::string OutputFailure;    // set: an output failed (what it says)

  // Takes one event in; true when it is the reply (the first block in).
  bool Saw(const TEvent& Event);
};

// Why an open failed: the component's message and, as people read it, the
// reason (with who holds a busy device).
struct TOpenFailure {
  std::string Message;  // as the component raised it
  std::string Reason;
  int ErrorCode = 0;
};

struct TOutcome {
  EVerdict Verdict = EVerdict::NoReply;
  int Exit = 1;
  std::string Text;   // for people: "status 3 after 270.8 ms"
  std::string Error;  // for scripts: what went wrong, empty for none
  std::optional<int> Status;
  std::optional<double> RttMs;
  std::size_t Bytes = 0;
  std::size_t BytesBefore = 0;  // came before the command: not the reply
  std::optional<TOpenFailure> Open;  // set for NotOpened
  // How the open line runs otherwise than asked (LineRunning.h); the face
  // that opened it fills it in, empty when it runs as asked.
  std::string LineNote;
  bool Passed() const { return Verdict == EVerdict::Passed; }
};

// The reply to one command, against the status expected (if any), after a
// wait of TimeoutMs.
TOutcome JudgeExchange(const TExchange& Seen, std::optional<int> Expect, int TimeoutMs);
// A monitor that ran EndedMs: what ended it, and what came in meanwhile.
TOutcome JudgeMonitor(const TExchange& Seen, double EndedMs);
// An open that failed.
TOutcome JudgeOpenFailure(const TOpenFailure& Failure);

// The component's message without the blanks some of its texts end with.
std::string OpenMessage(const std::string& Message);
// The reason of a failed open, with who holds a busy device when that can
// be seen: "busy: another program has it open (held by minicom (pid 4242))".
std::string OpenFailureText(const pelcomm::ECommsError& Error);
// "SIGINT"; "signal 64" for one without a name.
std::string SignalName(int Signal);
