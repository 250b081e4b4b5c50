#pragma once
// What a device name stands for, worked out in one place for every face:
// a usb: selector becomes the one listed port it matches; COM1..COM4 stay
// for the component, which looks up PELCOMM_COMn itself, unless the face
// wants no fallback to the system's own serial ports (the commands: an
// unset PELCOMM_COMn names no device); a path, a /dev/serial/by-id/ name
// or a URL goes to the component as it is, and the listed port behind it
// (through links) is found for what a face says about it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports/PortList.h"

struct TDeviceName {
  std::string Given;   // as named: "COM1" when nothing was
  std::string Device;  // for the component's Device: empty for COM1
  std::string Error;   // why it stands for no device; empty when it does
  bool Usage = false;  // the error is the caller's (exit 2), not the device's
  bool Named() const { return Error.empty(); }
};

// "COM1".."COM4" as the component knows them: 1..4, else 0.
int ComNumber(const std::string& Name);

class TNameResolver {
 public:
  using TEnvironment = std::function<const char*(const char*)>;

  // Listed: the ports a face has already listed (the window's chooser);
  // without it the list is read, from Root, the first time a usb:
  // selector needs it. Environment: how PELCOMM_COMn is read.
  explicit TNameResolver(const ports::TRoot& Root = {}, const std::vector<ports::TPort>* Listed = nullptr,
                         TEnvironment Environment = {});

  // ComFallback: COMn with PELCOMM_COMn unset is the system's port, as the
  // window's COM1 is; without it that names no device ("no device named",
  // the caller's error). An empty name is a device's error: the open fails.
  TDeviceName Resolve(const std::string& Given, bool ComFallback = true);

  // The listed port a resolved name is, by its path or through its links.
  std::optional<ports::TPort> PortOf(const TDeviceName& Name);

  // Every device a list of names stands for, each once (by what it opens,
  // or its name when it stands for none): with All, a usb: selector stands
  // for every listed port it matches, and one that matches none for an
  // entry that says so. A name that is the caller's error ends it: nothing
  // but UsageError then, in words for the command line (FromOption: the
  // names came from --device).
  struct TList {
    std::vector<TDeviceName> Names;
    std::string UsageError;
  };
  TList ResolveList(const std::vector<std::string>& Given, bool All, bool ComFallback, bool FromOption);

  const std::vector<ports::TPort>& Ports();

 private:
  ports::TRoot Root;
  const std::vector<ports::TPort>* Listed;
  std::vector<ports::TPort> Own;
  bool Read = false;
  TEnvironment Environment;
};

// "no device named: give --device DEVICE or set PELCOMM_COM1" for a name
// left out (FromOption false), "no device named: COM2 is PELCOMM_COM2,
// which is not set" for one given.
std::string NoDeviceNamedText(const TDeviceName& Name, bool FromOption);

// The devices "cardprobe list" shows, one "  PATH  DESCRIPTION" line each
// after a newline, or "\n  (no serial devices found)".
std::string DevicesHere(const std::vector<ports::TPort>& Ports);
