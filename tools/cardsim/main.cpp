// cardsim: a virtual card reader on a pseudo-terminal, for trying the
// program without the hardware.
#include "CardReader.h"
#include "Hex.h"
#include "StandardStreams.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

const char Usage[] =
    "Usage: cardsim [OPTIONS]\n"
    "A virtual card reader on a pseudo-terminal. Prints the path of the device\n"
    "side (e.g. /dev/pts/7) as the first line of standard output; open that path\n"
    "as the reader's serial port. Answers check card (02 2D 03), read card\n"
    "(02 34 00 1C 03) and a lone 02 followed by 50 ms of silence, until SIGINT or\n"
    "SIGTERM. Other bytes are logged and ignored. Bytes received and sent are\n"
    "logged in hex on standard error.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM\n"
    "  1  the reader cannot start\n"
    "  2  bad options\n"
    "\n"
    "Options:\n"
    "  --link PATH      make PATH a symbolic link to the device side, removed at\n"
    "                   exit; an existing link is replaced, any other file is not\n"
    "  --help           show this and exit\n"
    "\n"
    "Reply (at most one of --status, --raw, --split, --silent):\n"
    "  --status HEX     the status byte: 21, 20, 1F or 1E (default 21)\n"
    "  --raw \"HEX ..\"   answer these bytes instead, e.g. \"20 20\" or \"00\"\n"
    "  --split \"A|B\"    answer bytes A, then bytes B after --gap, e.g. \"21|41 42\"\n"
    "  --gap MS         the pause inside a --split reply (default 100); the program\n"
    "                   cuts blocks at 250 ms of silence, so below that A and B\n"
    "                   arrive as one block, above it as two\n"
    "  --silent         never answer\n"
    "  --delay MS       from the end of a command to the reply (default 20)\n"
    "  --delay-ms D[:JITTER]\n"
    "                   the same, each reply D ms give or take up to JITTER ms at\n"
    "                   random, e.g. 40:10 for 30 to 50 ms\n"
    "\n"
    "Faults on purpose, for soaks that count them:\n"
    "  --drop-every N   no reply to every Nth command (counted from the first)\n"
    "  --garble-every N a reply without a status (3F) to every Nth command; not\n"
    "                   to one that is dropped\n"
    "  --status-every N:DIGIT\n"
    "                   every Nth reply is status DIGIT (0 to 3: 1E, 1F, 20, 21);\n"
    "                   not to one that is dropped or garbled\n"
    "  --vanish-after-ms T\n"
    "                   after T ms the reader's side closes: the host's line\n"
    "                   hangs up and the device (and --link) is gone\n"
    "  --reappear-ms T2 T2 ms after vanishing, come back on a new pseudo-terminal\n"
    "                   that --link (needed) then points to\n";

// Thrown by Parse and its helpers, and turned by main into one line on standard error and exit
// status 2. It does not derive from std::exception, so a catch of that type would let it through.
struct TBadOption {
  std::string Message;
};

// from_chars stops at the first character it cannot use, so the end check is what refuses "20ms".
// Empty text and numbers too big for long come back as an error code, while "-5" parses and falls
// to the range check.
std::optional<long> ParseMs(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 600000) return std::nullopt;
  return value;
}

std::optional<unsigned> ParseCount(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 1000000000) return std::nullopt;
  return value;
}

std::chrono::milliseconds MsOrThrow(std::string_view option, std::string_view text) {
  auto ms = ParseMs(text);
  if (!ms) throw TBadOption{std::string(option) + ": \"" + std::string(text) + "\" is not a time in ms (0 to 600000)"};
  return std::chrono::milliseconds(*ms);
}

unsigned CountOrThrow(std::string_view option, std::string_view text) {
  auto n = ParseCount(text);
  if (!n) throw TBadOption{std::string(option) + ": \"" + std::string(text) + "\" is not a count of 1 or more"};
  return *n;
}

// ParseHex also refuses an empty list, so the result holds at least one byte. Parse relies on that
// when it takes an empty Rest to mean that --split was not given.
std::vector<std::uint8_t> HexOrThrow(std::string_view option, std::string_view text) {
  auto bytes = cardsim::ParseHex(text);
  if (!bytes) throw TBadOption{std::string(option) + ": \"" + std::string(text) + "\" is not a list of hex bytes"};
  return *bytes;
}

struct TCommandLine {
  cardsim::TReaderOptions Options;
  bool Help = false;
};

TCommandLine Parse(int argc, char** argv) {
  TCommandLine cl;
  // The program logs what it sees and keeps none of it: a soak of days
  // leaves it its size.
  cl.Options.KeepWhatItSaw = false;
  cardsim::TReply& reply = cl.Options.Reply;
  int shapes = 0;  // --status, --raw, --split, --silent seen
  std::optional<long> gap;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw TBadOption{std::string(name) + " needs a value"};
      return argv[++i];
    };
    auto flag = [&] {
      if (inline_value) throw TBadOption{std::string(name) + " takes no value"};
    };

    if (name == "--help" || name == "-h") {
      flag();
      cl.Help = true;
    } else if (name == "--status") {
      auto text = value();
      auto bytes = cardsim::ParseHex(text);
      if (!bytes || bytes->size() != 1 || !cardsim::IsStatusByte((*bytes)[0]))
        throw TBadOption{"--status: \"" + std::string(text) + "\" is not 21, 20, 1F or 1E"};
      reply.Status = (*bytes)[0];
      ++shapes;
    } else if (name == "--raw") {
      reply.Raw = HexOrThrow(name, value());
      ++shapes;
    } else if (name == "--split") {
      auto text = value();
      auto bar = text.find('|');
      if (bar == std::string_view::npos)
        throw TBadOption{"--split: \"" + std::string(text) + "\" needs a | between the first part and the rest"};
      reply.Raw = HexOrThrow(name, text.substr(0, bar));
      reply.Rest = HexOrThrow(name, text.substr(bar + 1));
      ++shapes;
    } else if (name == "--silent") {
      flag();
      reply.Silent = true;
      ++shapes;
    } else if (name == "--gap" || name == "--delay") {
      auto text = value();
      auto ms = ParseMs(text);
      if (!ms) throw TBadOption{std::string(name) + ": \"" + std::string(text) + "\" is not a time in ms (0 to 600000)"};
      if (name == "--gap") {
        gap = ms;
      } else {
        reply.Delay = std::chrono::milliseconds(*ms);
      }
    } else if (name == "--delay-ms") {
      auto text = value();
      auto colon = text.find(':');
      reply.Delay = MsOrThrow(name, text.substr(0, colon));
      if (colon != std::string_view::npos) cl.Options.Faults.Jitter = MsOrThrow(name, text.substr(colon + 1));
    } else if (name == "--drop-every") {
      cl.Options.Faults.DropEvery = CountOrThrow(name, value());
    } else if (name == "--garble-every") {
      cl.Options.Faults.GarbleEvery = CountOrThrow(name, value());
    } else if (name == "--status-every") {
      auto text = value();
      auto colon = text.find(':');
      if (colon == std::string_view::npos)
        throw TBadOption{"--status-every: \"" + std::string(text) + "\" is not N:DIGIT, e.g. 10:2"};
      cl.Options.Faults.StatusEvery = CountOrThrow(name, text.substr(0, colon));
      const std::string_view digit = text.substr(colon + 1);
      static const std::uint8_t statusOf[] = {0x1E, 0x1F, 0x20, 0x21};
      if (digit.size() != 1 || digit[0] < '0' || digit[0] > '3')
        throw TBadOption{"--status-every: \"" + std::string(digit) + "\" is not a status digit (0 to 3)"};
      cl.Options.Faults.OtherStatus = statusOf[digit[0] - '0'];
    } else if (name == "--vanish-after-ms") {
      cl.Options.Faults.VanishAfter = MsOrThrow(name, value());
    } else if (name == "--reappear-ms") {
      cl.Options.Faults.ReappearAfter = MsOrThrow(name, value());
    } else if (name == "--link") {
      auto text = value();
      if (text.empty()) throw TBadOption{"--link needs a path"};
      cl.Options.Link = std::string(text);
    } else {
      throw TBadOption{"unknown option " + std::string(arg)};
    }
  }
  if (shapes > 1) throw TBadOption{"give at most one of --status, --raw, --split and --silent"};
  if (gap && reply.Rest.empty()) throw TBadOption{"--gap only goes with --split"};
  const cardsim::TFaults& faults = cl.Options.Faults;
  if (faults.ReappearAfter && !faults.VanishAfter) throw TBadOption{"--reappear-ms only goes with --vanish-after-ms"};
  if (faults.ReappearAfter && cl.Options.Link.empty())
    throw TBadOption{"--reappear-ms needs --link: the new pseudo-terminal has a path of its own"};
  reply.Gap = std::chrono::milliseconds(gap.value_or(100));
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  // Else the pseudo-terminal could land on 2, and the log would go to the
  // host as if the reader had sent it.
  OpenClosedStandardStreams();
  TCommandLine cl;
  try {
    cl = Parse(argc, argv);
  } catch (const TBadOption& bad) {
    std::fprintf(stderr, "cardsim: %s\nTry 'cardsim --help'.\n", bad.Message.c_str());
    return 2;
  }
  if (cl.Help) {
    std::fputs(Usage, stdout);
    return 0;
  }

  // Signals arrive through a descriptor the loop polls, so the link is
  // removed on the way out whatever stops us.
  sigset_t stop;
  // The three signals must be blocked, or their default action would end the process before
  // signalfd could report them. Blocking before the reader exists also keeps a signal that arrives
  // during its construction pending.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::fprintf(stderr, "cardsim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a closed log reader must not kill us before the cleanup

  // Set before the reader is built from these options. The log goes to standard error, which
  // leaves the device path alone on standard output.
  cl.Options.Log = [](const std::string& line) { std::fprintf(stderr, "cardsim: %s\n", line.c_str()); };
  try {
    // Scoped to the try block, so the reader is destroyed before main returns, on failure too.
    cardsim::TCardReader reader(cl.Options);
    std::printf("%s\n", reader.DevicePath().c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a script waiting
    // for the path would see nothing while Run is working.
    std::fflush(stdout);
    if (!reader.LinkPath().empty())
      std::fprintf(stderr, "cardsim: %s -> %s\n", reader.LinkPath().c_str(), reader.DevicePath().c_str());
    if (!reader.Run(stopFd)) return 1;
    signalfd_siginfo info;
    // The descriptor is a blocking one, so this would wait if no signal were pending. sigabbrev_np
    // gives "INT" for SIGINT, hence the SIG in the format.
    if (::read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      std::fprintf(stderr, "cardsim: stopping on SIG%s\n", ::sigabbrev_np(static_cast<int>(info.ssi_signo)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cardsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
