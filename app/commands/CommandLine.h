#pragma once
// cardprobe's command line: no command opens the window, a command runs
// without one. Parsing checks every value against the component's tables,
// so a bad value is a usage error naming it before anything is opened.
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PelComm32.h"
#include "run/LineChoice.h"

enum class ECommand { Window, Check, Read, Send, Monitor, List, Help, Version };

struct TCommandLine {
  ECommand Command = ECommand::Window;
  std::optional<std::string> Device;  // a path, URL or usb: selector; COM1 when not given
  // Every --device given, in order, then every device --devices-from
  // names; more than one (or --all) is a fleet run:
  // each device on its own component, at the same time.
  std::vector<std::string> Devices;
  bool All = false;  // every listed device each usb: selector matches
  bool Fleet() const { return Devices.size() > 1 || All; }
  pelcomm::TvBaudRate BaudRate = pelcomm::TvBaudRate::___9600;
  std::uint32_t BitsPerSecond = 0;  // a rate outside BaudRate's table

  pelcomm::TvParity Parity = pelcomm::TvParity::None;
  pelcomm::TvDataBits DataBits = pelcomm::TvDataBits::_8;
  pelcomm::TvStopBits StopBits = pelcomm::TvStopBits::_1;
  int TimeoutMs = 1000;  // the window's wait
  std::optional<int> Expect;
  std::optional<std::int64_t> ForMs;  // monitor's time, or a repeated run's
  // A repeated run (a soak): --repeat rounds or rounds --for a time, at
  // --interval from start to start, each round judged, one summary per
  // device and one over all.
  std::optional<std::uint64_t> Repeat;
  std::optional<int> IntervalMs;
  std::uint64_t MaxFailures = 0;
  bool StopOnFailure = false;
  std::optional<std::string> JUnit;  // the report's file
  std::optional<std::string> Plot;   // the picture's file, .svg or .png
  bool Soak() const { return Repeat || (ForMs && Command != ECommand::Monitor); }
  bool Json = false;
  bool Debug = false;  // the component's debugger output on standard error
  std::optional<std::string> Transcript;
  std::vector<unsigned char> Bytes;  // what check, read or send puts on the line

  // The line asked for, on Device (COM1 when none was given).
  TLineChoice Choice() const {
    return {Device.value_or("COM1"), BaudRate, BitsPerSecond, Parity, DataBits, StopBits};
  }
};

struct TParsedCommandLine {
  std::optional<TCommandLine> Line;
  std::string Error;  // the usage error when Line is empty
  // The arguments did not parse, but may be the window's toolkit options
  // ("-platform xcb"): the window face takes those out and parses again.
  bool MaybeToolkitOptions = false;
};

// The arguments as main got them (bytes), the program's name first.
TParsedCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// What --help prints: every command, option and exit status.
std::string HelpText();
std::string VersionText();

// Hex bytes as typed: "02 2D 03", "02" "2D" "03", "0x02,0x2D", "022D03",
// each argument's bytes one character (QString::fromLatin1). nullopt with
// the bad piece's bytes in BadPiece for anything else.
std::optional<std::vector<unsigned char>> ParseHexBytes(const QStringList& Pieces, std::string& BadPiece);
