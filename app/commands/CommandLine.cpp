/*
 * Turns the words of the command line into a TCommandLine or an error text. ParseCommandLine gives
 * them to Qt's parser, and Interpret then picks the command and lets the Take functions fill one
 * TCommandLine in turn. Their order matters, since later ones read what earlier ones set: the
 * devices come before the questions about a fleet, the duration before those about a repeated run.
 * The first thing wrong throws a TUsageError, which ParseCommandLine turns into the error of its
 * result. The help text is made from the same options.
 */
#include "commands/CommandLine.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cstdlib>
#include <iterator>

#include "commands/SoakOptions.h"
#include "run/CardCommands.h"
#include "ports/DeviceName.h"
#include "ports/DeviceText.h"
#include "ports/LineRate.h"
#include "soak/Picture.h"

namespace {

using pelcomm::TvBaudRate;
using pelcomm::TvDataBits;
using pelcomm::TvParity;
using pelcomm::TvStopBits;

// One hour: 60 x 60 x 1000 ms. It bounds --timeout and --interval; --for has its own limit in
// ParseDuration.
constexpr int MaxMs = 3600000;

// Pick returns the position in these lists and the caller casts it to the enum, so the order must
// follow TvParity, TvDataBits and TvStopBits: "7" is position 3 of the data bits, "1.5" position 1
// of the stop bits.
const char* const ParityNames[] = {"none", "odd", "even", "mark", "space"};
const char* const DataBitsNames[] = {"4", "5", "6", "7", "8"};
const char* const StopBitsNames[] = {"1", "1.5", "2"};

// Thrown at the first thing wrong and caught in ParseCommandLine, where Message becomes the error
// text; nothing on the way catches it.
struct TUsageError {
  std::string Message;
};

// The arguments are bytes, one character each (QString::fromLatin1): a
// name that is not UTF-8 comes out as it went in, and all a word of ours
// is made of is ASCII, which reads the same either way.
std::string Bytes(const QString& s) { return s.toLatin1().toStdString(); }
std::string QuotedBytes(const std::string& s) { return "\"" + ports::DeviceText(s) + "\""; }
std::string Quoted(const QString& s) { return QuotedBytes(Bytes(s)); }

template <class TNames>
std::string Listed(const TNames& names) {
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return list;
}

// The index of Value in Names (case does not matter), or a usage error
// listing them.
template <class TNames>
std::size_t Pick(const char* option, const QString& value, const TNames& names, const std::string& listed) {
  // The whole name has to match: EVEN is taken as even, but ev is refused.
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (value.compare(QString::fromLatin1(names[i]), Qt::CaseInsensitive) == 0) return i;
  throw TUsageError{std::string(option) + ": " + Quoted(value) + " is not one of " + listed};
}

// A rate of the table by its ordinal, any other in bits per second: the
// driver says whether it takes it.
void PickBaudRate(const QString& value, TCommandLine& cl) {
  using ports::MaxRate;
  bool ok = false;
  const unsigned rate = value.toUInt(&ok);
  // toUInt clears ok for anything that is no whole number. 0 is refused because a BitsPerSecond of
  // 0 tells the run to use BaudRate instead.
  if (!ok || rate == 0 || rate > MaxRate)
    throw TUsageError{"--baud: " + Quoted(value) + " is not a rate in bits per second (1 to " +
                      std::to_string(MaxRate) + ")"};
  for (std::size_t i = 0; i < std::size(pelcomm::BaudRates); ++i)
    if (pelcomm::BaudRates[i] == rate) {
      // The position in the table is the enum's ordinal. BitsPerSecond is left alone here, since a
      // non-zero one would outrank BaudRate.
      cl.BaudRate = static_cast<TvBaudRate>(i);
      return;
    }
  // BaudRate keeps its default and is passed over, as the run looks at a non-zero BitsPerSecond
  // first.
  cl.BitsPerSecond = rate;
}

// Both ends are allowed: 1 and 3600000 pass, while 0, 3600001 and "5s" are refused; of the time
// options only --for understands a unit.
int PickMs(const char* option, const QString& value) {
  bool ok = false;
  const int ms = value.toInt(&ok);
  if (!ok || ms < 1 || ms > MaxMs)
    throw TUsageError{std::string(option) + ": " + Quoted(value) + " is not a time in ms (1 to " +
                      std::to_string(MaxMs) + ")"};
  return ms;
}

// The options as objects, so isSet and value are asked by member and not by a spelled name. An
// option with a value name as its last argument takes a value; the others are switches. The
// defaults in the texts are words only and none is given to the parser, so a changed default has
// to be changed here by hand.
struct TOptions {
  QCommandLineOption Device{"device", "The reader's device for this run (otherwise PELCOMM_COM1): a path, "
                                      "a /dev/serial/by-id/ name, usb:VVVV:PPPP[:SERIAL], or an rfc2217:// "
                                      "or socket:// URL.", "DEVICE"};
  QCommandLineOption Baud{"baud", "Bits per second (default 9600): 9600, 57600, 115200, 921600 or any rate "
                                  "the driver takes.", "RATE"};
  QCommandLineOption Parity{"parity", "none (default), odd, even, mark or space.", "NAME"};
  QCommandLineOption DataBits{"data-bits", "4, 5, 6, 7 or 8 (default 8).", "N"};
  QCommandLineOption StopBits{"stop-bits", "1 (default), 1.5 or 2.", "N"};
  QCommandLineOption Timeout{"timeout", "How long check, read and send wait for the reply (default 1000).", "MS"};
  QCommandLineOption Expect{"expect", "check, read, send: succeed only on this status digit (0 to 3).", "DIGIT"};
  QCommandLineOption For{"for", "monitor: stop after this time instead of at Ctrl+C; check, read, send: "
                                "repeat for this time (90s, 15m, 2h; a bare number is ms).", "DURATION"};
  QCommandLineOption Repeat{"repeat", "check, read, send: this many rounds, each judged, then a summary.", "N"};
  QCommandLineOption Interval{"interval", "With --repeat or --for: from the start of one round to the start "
                                          "of the next (default: the next as soon as one ends).", "MS"};
  QCommandLineOption MaxFailures{"max-failures", "With --repeat or --for: a device still passes with this "
                                                 "many failed rounds (default 0).", "N"};
  QCommandLineOption StopOnFailure{"stop-on-failure", "With --repeat or --for: end the run at the first "
                                                      "failed round past --max-failures."};
  QCommandLineOption JUnit{"junit", "With --repeat or --for: write a JUnit XML report to FILE.", "FILE"};
  QCommandLineOption Plot{"plot", "With --repeat or --for: draw every round's time and their histogram into "
                                  "FILE (.svg or .png).", "FILE"};
  QCommandLineOption DevicesFrom{"devices-from", "check, read, send: also every device FILE names, one a "
                                                 "line (# starts a comment).", "FILE"};
  QCommandLineOption All{"all", "check, read, send: on every listed device a usb: --device matches, at once."};
  QCommandLineOption Json{"json", "Write JSON Lines: one object per event, then a summary."};
  QCommandLineOption Transcript{"transcript", "Append every event to FILE (JSON Lines for a .jsonl name); "
                                              "with no command, from the window.", "FILE"};
  QCommandLineOption Debug{"debug", "Show the component's debugger output (\"Time to Exit\" at every close) on "
                                    "standard error, as PELCOMM_DEBUG=1 does; any face."};
  QCommandLineOption Help{QStringList{"h", "help"}, "Show this help and exit."};
  QCommandLineOption Version{QStringList{"v", "version"}, "Show the version and exit."};

  void AddTo(QCommandLineParser& parser) const {
    // A new option has to join this list, or the parser refuses it as unknown. The help shows the
    // options in this order.
    for (const QCommandLineOption* o :
         {&Device, &Baud, &Parity, &DataBits, &StopBits, &Timeout, &Expect, &For, &Repeat, &Interval, &MaxFailures,
          &StopOnFailure, &JUnit, &Plot, &DevicesFrom, &All, &Json, &Transcript, &Debug, &Help, &Version})
      parser.addOption(*o);
  }
};

// Written and wrapped by hand: the commands and exit statuses named here are not derived from the
// code, so a change to either needs one here too.
const char Description[] =
    "A test program for a card reader on a serial line. With no command it opens\n"
    "the window; with one it runs without a window and ends with an exit status.\n"
    "\n"
    "Commands:\n"
    "  check            send check card (02 2D 03) and report the status\n"
    "  read             send read card (02 34 00 1C 03) and report the status or the data\n"
    "  send HEX...      send any bytes, e.g. cardprobe send 02 2D 03\n"
    "  monitor          open the port and list every block until Ctrl+C or --for\n"
    "  list             list the serial devices, what is behind them, and whether\n"
    "                   they are busy or need a permission (--json: one object each)\n"
    "\n"
    "The first block that comes back settles check, read and send: a lone 1E, 1F,\n"
    "20 or 21 is the status 0, 1, 2 or 3. Each event is one line: ms since the\n"
    "start, > sent, < received or ! line error, the bytes in hex and as text.\n"
    "\n"
    "Several devices (--device more than once, or --all with a usb: selector):\n"
    "check, read and send run on all of them at once, each line led by its\n"
    "device, then one summary per device; 0 only when every device passed.\n"
    "\n"
    "Repeated (--repeat N or --for DURATION): check, read and send run round after\n"
    "round on every device at once; each round passes, or fails as no reply, wrong\n"
    "status (--expect), no status, line error or lost line (the port is opened\n"
    "again, 0.2 s doubling to 5 s, and the run goes on). Failed rounds are listed\n"
    "(--json: every round), then a summary per device and one over all.\n"
    "\n"
    "Exit status:\n"
    "  0      a status came back (the --expect one when given); repeated: every\n"
    "         round passed (but --max-failures); monitor: stopped\n"
    "  1      no reply, a reply that is no status, another status than expected, or\n"
    "         the line was lost\n"
    "  2      usage error, no device named, or a transcript that cannot be opened\n"
    "  3      the port (with several devices: one of them) could not be opened\n"
    "  4      standard output or the transcript could not be written (a full disk,\n"
    "         a closed pipe, a reader that does not keep up)\n"
    "  128+N  stopped by signal N before the reply\n"
    "\n"
    "Environment:\n"
    "  PELCOMM_COM1   the device behind COM1 when --device is not given; a command\n"
    "                 with neither opens nothing (exit 2, \"no device named\"), the\n"
    "                 window opens /dev/ttyS0\n"
    "  PELCOMM_COM2..PELCOMM_COM4  the devices behind --device COM2 .. COM4\n"
    "  PELCOMM_TRACE  the component's trace file\n"
    "  PELCOMM_DEBUG  1: as --debug";

// Shared by ParseCommandLine and HelpText, so the help lists just what the parser takes.
void Configure(QCommandLineParser& parser, const TOptions& options) {
  parser.setApplicationDescription(QString::fromLatin1(Description));
  parser.addPositionalArgument("command", "check, read, send, monitor or list; none opens the window.", "[command]");
  parser.addPositionalArgument("bytes", "For send: the bytes in hex.", "[HEX...]");
  options.AddTo(parser);
}

// Case and spelling must match exactly. Called only when there is a first word; with none the
// command keeps its default.
ECommand CommandNamed(const QString& word) {
  if (word == "check") return ECommand::Check;
  if (word == "read") return ECommand::Read;
  if (word == "send") return ECommand::Send;
  if (word == "monitor") return ECommand::Monitor;
  if (word == "list") return ECommand::List;
  throw TUsageError{"unknown command " + Quoted(word) + "; the commands are check, read, send, monitor and list"};
}

// A name longer than any path, or a remote URL that can never be opened, is
// a usage error naming its bad part, whether --device or, for a command,
// PELCOMM_COM1 gave it.
void CheckDeviceName(const TCommandLine& cl) {
  // A name from --device or --devices-from fills cl.Device; PELCOMM_COM1 then plays no part in the
  // run and is not looked at.
  if (cl.Device) {
    for (const std::string& device : cl.Devices) {
      if (!ports::DeviceNameFits(device)) throw TUsageError{"--device: " + ports::DeviceNameTooLong(device.size())};
      if (std::string problem = pelcomm::DeviceNameProblem(device); !problem.empty())
        throw TUsageError{"--device: " + QuotedBytes(device) + ": " + ports::DeviceText(problem)};
    }
    return;
  }
  const char* mapped = std::getenv("PELCOMM_COM1");
  if (cl.Command == ECommand::Window || !mapped) return;
  if (std::string problem = pelcomm::DeviceNameProblem(mapped); !problem.empty())
    throw TUsageError{std::string("PELCOMM_COM1: ") + QuotedBytes(mapped) + ": " + ports::DeviceText(problem)};
}

// The commands that send bytes and wait for one reply. Monitor sends nothing and is left out, so
// the options about a reply or about rounds are refused for it.
bool IsExchange(ECommand c) { return c == ECommand::Check || c == ECommand::Read || c == ECommand::Send; }

// The options a face without a line does not take.
void RefuseOptionsOf(ECommand command, const QCommandLineParser& parser, const TOptions& o) {
  // Asked before a value is read, so the message names the misplaced option and not a fault in its
  // value. constLast() picks the long name where an option has a short one too.
  if (command == ECommand::Window) {
    for (const QCommandLineOption* only : {&o.Baud, &o.Parity, &o.DataBits, &o.StopBits, &o.Timeout, &o.Expect, &o.All,
                                           &o.For, &o.Json, &o.Repeat, &o.Interval, &o.MaxFailures, &o.StopOnFailure,
                                           &o.JUnit, &o.Plot, &o.DevicesFrom})
      if (parser.isSet(*only))
        throw TUsageError{"--" + only->names().constLast().toStdString() +
                          " needs a command (check, read, send or monitor); the window takes only --device, "
                          "--transcript and --debug"};
  }
  // --timeout and --expect are not in this list because TakeEnding refuses them for every command
  // that is no exchange; --json stays allowed.
  if (command == ECommand::List) {
    for (const QCommandLineOption* only : {&o.Device, &o.Baud, &o.Parity, &o.DataBits, &o.StopBits, &o.Transcript,
                                           &o.For, &o.Repeat, &o.Interval, &o.MaxFailures, &o.StopOnFailure, &o.JUnit,
                                           &o.Plot, &o.DevicesFrom})
      if (parser.isSet(*only))
        throw TUsageError{"--" + only->names().constLast().toStdString() + " does not go with list"};
  }
}

// The devices and the transcript.
void TakeDevices(const QCommandLineParser& parser, const TOptions& o, TCommandLine& cl) {
  if (parser.isSet(o.Device)) {
    // The order given is kept, and names from --devices-from are added after these, so front()
    // below is the first --device when there is one.
    for (const QString& device : parser.values(o.Device)) cl.Devices.push_back(Bytes(device));
  }
  if (parser.isSet(o.DevicesFrom)) {
    if (!IsExchange(cl.Command)) throw TUsageError{"--devices-from only goes with check, read and send"};
    std::string error;
    const auto listed = ReadDeviceList(Bytes(parser.value(o.DevicesFrom)), error);
    if (!listed) throw TUsageError{"--devices-from: " + error};
    cl.Devices.insert(cl.Devices.end(), listed->begin(), listed->end());
  }
  if (!cl.Devices.empty()) cl.Device = cl.Devices.front();
  cl.All = parser.isSet(o.All);
  if (cl.Fleet()) {
    if (!IsExchange(cl.Command))
      throw TUsageError{"several devices (--device more than once, --all) only go with check, read and send"};
  }
  // Asks the options themselves, as Repeat and ForMs are filled only later, in TakeEnding. With
  // monitor, --for just ends a single run, so a transcript is still allowed there.
  if (cl.Fleet() || parser.isSet(o.Repeat) || (parser.isSet(o.For) && IsExchange(cl.Command))) {
    if (parser.isSet(o.Transcript))
      throw TUsageError{cl.Fleet() ? "--transcript takes one device" : "--transcript does not go with --repeat or --for"};
    if (cl.All && !cl.Device) throw TUsageError{"--all needs a --device usb:VVVV:PPPP to pick the devices"};
  }
  CheckDeviceName(cl);
  if (parser.isSet(o.Transcript)) {
    cl.Transcript = Bytes(parser.value(o.Transcript));
    // An empty name can come from "--transcript=" and is refused here, before a run tries to open
    // it.
    if (cl.Transcript->empty()) throw TUsageError{"--transcript needs a file name"};
  }
}

// Rate, parity, data bits and stop bits.
void TakeLineSettings(const QCommandLineParser& parser, const TOptions& o, TCommandLine& cl) {
  // An option not given leaves the default of TCommandLine in place. The named settings go from
  // word to position to enum value: --parity even is position 2.
  if (parser.isSet(o.Baud)) PickBaudRate(parser.value(o.Baud), cl);
  if (parser.isSet(o.Parity))
    cl.Parity = static_cast<TvParity>(Pick("--parity", parser.value(o.Parity), ParityNames, Listed(ParityNames)));
  if (parser.isSet(o.DataBits))
    cl.DataBits =
        static_cast<TvDataBits>(Pick("--data-bits", parser.value(o.DataBits), DataBitsNames, Listed(DataBitsNames)));
  if (parser.isSet(o.StopBits))
    cl.StopBits =
        static_cast<TvStopBits>(Pick("--stop-bits", parser.value(o.StopBits), StopBitsNames, Listed(StopBitsNames)));
}

// Least is 1 for --repeat, as no rounds would leave nothing to judge, and 0 for --max-failures,
// where 0 forgives no failed round.
std::uint64_t PickCount(const char* option, const QString& value, std::uint64_t Least) {
  bool ok = false;
  const qulonglong n = value.toULongLong(&ok);
  // The sign is looked for apart from the conversion, so "+5" is refused although it reads as a
  // number. The highest count taken is 1000000000000 itself.
  if (!ok || value.startsWith('-') || value.startsWith('+') || n < Least || n > 1000000000000ULL)
    throw TUsageError{std::string(option) + ": " + Quoted(value) + " is not a count (" + std::to_string(Least) +
                      " or more)"};
  return n;
}

// How a repeated run goes: --repeat or --for, and what only goes with one.
void TakeRepetition(const QCommandLineParser& parser, const TOptions& o, TCommandLine& cl) {
  if (parser.isSet(o.Repeat)) {
    if (!IsExchange(cl.Command)) throw TUsageError{"--repeat only goes with check, read and send"};
    if (parser.isSet(o.For))
      throw TUsageError{"--repeat and --for both say when the run ends; give one of them"};
    cl.Repeat = PickCount("--repeat", parser.value(o.Repeat), 1);
  }
  const bool soak = cl.Soak();
  // These have a meaning only across rounds, so a single exchange refuses them rather than passing
  // over them in silence.
  for (const QCommandLineOption* only : {&o.Interval, &o.MaxFailures, &o.StopOnFailure, &o.JUnit, &o.Plot})
    if (parser.isSet(*only) && !soak)
      throw TUsageError{"--" + only->names().constLast().toStdString() +
                        " goes with a repeated run: check, read or send with --repeat or --for"};
  if (parser.isSet(o.Interval)) cl.IntervalMs = PickMs("--interval", parser.value(o.Interval));
  if (parser.isSet(o.MaxFailures)) cl.MaxFailures = PickCount("--max-failures", parser.value(o.MaxFailures), 0);
  cl.StopOnFailure = parser.isSet(o.StopOnFailure);
  if (parser.isSet(o.JUnit)) {
    cl.JUnit = Bytes(parser.value(o.JUnit));
    if (cl.JUnit->empty()) throw TUsageError{"--junit needs a file name"};
  }
  if (parser.isSet(o.Plot)) {
    cl.Plot = Bytes(parser.value(o.Plot));
    if (auto problem = PlotNameProblem(*cl.Plot)) throw TUsageError{*problem};
  }
}

// What ends a run: --timeout and --expect for an exchange, --for for
// monitor or a repeated run, --repeat.
void TakeEnding(const QCommandLineParser& parser, const TOptions& o, TCommandLine& cl) {
  const bool exchange = IsExchange(cl.Command);
  if (parser.isSet(o.Timeout)) {
    if (!exchange) throw TUsageError{"--timeout only goes with check, read and send"};
    cl.TimeoutMs = PickMs("--timeout", parser.value(o.Timeout));
  }
  if (parser.isSet(o.Expect)) {
    if (!exchange) throw TUsageError{"--expect only goes with check, read and send"};
    const QString value = parser.value(o.Expect);
    bool ok = false;
    const int digit = value.toInt(&ok);
    // toInt alone would take "01" and "+1"; the size check leaves exactly one character, 0 to 3.
    if (!ok || value.size() != 1 || digit < 0 || digit > 3)
      throw TUsageError{"--expect: " + Quoted(value) + " is not a status digit (0, 1, 2 or 3)"};
    cl.Expect = digit;
  }
  if (parser.isSet(o.For)) {
    if (!exchange && cl.Command != ECommand::Monitor) throw TUsageError{"--for only goes with check, read, send and monitor"};
    const QString value = parser.value(o.For);
    // ParseDuration gives nothing for text it cannot read, so an empty ForMs after this line means
    // a bad value, not a missing option.
    cl.ForMs = ParseDuration(Bytes(value));
    if (!cl.ForMs)
      throw TUsageError{"--for: " + Quoted(value) + " is not a duration (90s, 15m, 2h, or ms; above 0, at most 7 days)"};
  }
  // Comes after --for, because TakeRepetition asks Soak() whether this is a repeated run, and
  // ForMs has to be set by then just as Repeat has.
  TakeRepetition(parser, o, cl);
}

// The bytes the command puts on the line; only send takes words after it.
void TakeBytes(QStringList words, TCommandLine& cl) {
  // words is a copy, so clearing it for send marks its pieces as used; for the other commands
  // anything left over is refused at the end, as in "cardprobe check 02".
  switch (cl.Command) {
    case ECommand::Check:
      cl.Bytes.assign(std::begin(CheckCardCommand), std::end(CheckCardCommand));
      break;
    case ECommand::Read:
      cl.Bytes.assign(std::begin(ReadCardCommand), std::end(ReadCardCommand));
      break;
    case ECommand::Send: {
      if (words.isEmpty()) throw TUsageError{"send needs the bytes to send, e.g. cardprobe send 02 2D 03"};
      std::string bad;
      auto bytes = ParseHexBytes(words, bad);
      if (!bytes) throw TUsageError{"send: " + QuotedBytes(bad) + " is not a hex byte"};
      // The run passes the length on as 16 bits: 65536 bytes would become a length of 0.
      if (bytes->size() > 0xFFFF) throw TUsageError{"send: at most 65535 bytes at a time"};
      cl.Bytes = std::move(*bytes);
      words.clear();
      break;
    }
    default:
      break;
  }
  if (!words.isEmpty())
    throw TUsageError{"unexpected argument " + Quoted(words.first()) +
                      (cl.Command == ECommand::Window ? "" : "; only send takes bytes")};
}

TCommandLine Interpret(const QCommandLineParser& parser, const TOptions& o) {
  TCommandLine cl;
  // Help and version return before the other options are judged, so "--help --baud x" shows the
  // help and not the bad rate. Help wins when both are given.
  if (parser.isSet(o.Help)) {
    cl.Command = ECommand::Help;
    return cl;
  }
  if (parser.isSet(o.Version)) {
    cl.Command = ECommand::Version;
    return cl;
  }
  QStringList words = parser.positionalArguments();
  // takeFirst also removes the command, so words holds just what follows it. The steps below
  // refuse what does not go with the command, so it has to be known first.
  if (!words.isEmpty()) cl.Command = CommandNamed(words.takeFirst());
  RefuseOptionsOf(cl.Command, parser, o);
  TakeDevices(parser, o, cl);
  TakeLineSettings(parser, o, cl);
  cl.Json = parser.isSet(o.Json);
  cl.Debug = parser.isSet(o.Debug);
  TakeEnding(parser, o, cl);
  TakeBytes(words, cl);
  return cl;
}

}  // namespace

// The options Qt's GUI takes for itself ("-platform offscreen"): only these
// go on to the window; any other one-dash word is a mistyped option, and a
// window opened for it would fail without a display.
bool IsToolkitOption(const QString& argument) {
  static const QStringList known = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                    "-qmljsdebugger", "-qwindowgeometry", "-qwindowicon", "-qwindowtitle",
                                    "-reverse", "-session", "-display", "-geometry", "-style", "-stylesheet",
                                    "-widgetcount", "-nograb", "-dograb", "-sync"};
  // Only the part before '=' is compared, so -style=fusion counts as -style; the spelling with two
  // dashes is not in the list.
  return known.contains(argument.section('=', 0, 0));
}

// Words has to start with the program's name, as the parser passes over the first word. When Error
// is set, Line still has its defaults, because Interpret throws before anything is assigned.
TParsedCommandLine ParseCommandLine(const std::vector<std::string>& Words) {
  QStringList Arguments;
  for (const std::string& w : Words) Arguments << QString::fromLatin1(w.data(), static_cast<qsizetype>(w.size()));
  QCommandLineParser parser;
  TOptions options;
  Configure(parser, options);
  TParsedCommandLine parsed;
  // parse() reports a fault and returns, where process() would print it and end the program.
  if (!parser.parse(Arguments)) {
    parsed.Error = ports::DeviceText(Bytes(parser.errorText()));
    // The word right after the program's name decides alone; value(1) is an empty string when
    // there is none.
    parsed.MaybeToolkitOptions = IsToolkitOption(Arguments.value(1));
    return parsed;
  }
  try {
    parsed.Line = Interpret(parser, options);
  } catch (const TUsageError& e) {
    parsed.Error = e.Message;
  }
  return parsed;
}

// The usage line takes the program's name from the application object, so that has to exist by
// now; RunHeadless makes it first.
std::string HelpText() {
  QCommandLineParser parser;
  TOptions options;
  Configure(parser, options);
  return parser.helpText().toStdString();
}

std::string VersionText() { return std::string("cardprobe ") + CARDPROBE_VERSION + "\n"; }

// Reads hex in several groupings: "02 2D 03", "0x02,2D,03" and "022D03" give the same three bytes.
// Either every token is good and the result is not empty, or nothing is returned and BadPiece
// holds the text at fault.
std::optional<std::vector<unsigned char>> ParseHexBytes(const QStringList& Pieces, std::string& BadPiece) {
  static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
  static const QRegularExpression hex(QStringLiteral("^(0[xX])?([0-9A-Fa-f]+)$"));
  std::vector<unsigned char> bytes;
  for (const QString& piece : Pieces) {
    for (const QString& token : piece.split(separators, Qt::SkipEmptyParts)) {
      const QRegularExpressionMatch m = hex.match(token);
      QString digits = m.captured(2);
      // One digit is a byte of its own and an even run is cut into pairs, but an odd run such as
      // 22D is refused, because it could be split in two ways.
      if (!m.hasMatch() || (digits.size() > 2 && digits.size() % 2 != 0)) {
        BadPiece = Bytes(token);
        return std::nullopt;
      }
      // 5 becomes 05, so the loop below can take two digits at a time.
      if (digits.size() == 1) digits.prepend('0');
      for (qsizetype i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(digits.mid(i, 2).toUInt(nullptr, 16)));
    }
  }
  // Reached with no pieces or with nothing but separators, such as ","; the words themselves are
  // then the text at fault.
  if (bytes.empty()) {
    BadPiece = Bytes(Pieces.join(' '));
    return std::nullopt;
  }
  return bytes;
}
