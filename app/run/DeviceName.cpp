/*
 * Resolves the names a user gives into what the component should open, and words the errors.
 * Resolve handles one name; ResolveList runs a whole list through it, except usb: selectors under
 * All, which it expands itself. Both take ports from Ports(), so one resolver works from one
 * listing throughout.
 */
#include "run/DeviceName.h"

#include <cstdlib>

#include "ports/DeviceText.h"
#include "ports/Selector.h"

int ComNumber(const std::string& Name) {
  if (Name.size() != 4 || !Name.starts_with("COM") || Name[3] < '1' || Name[3] > '4') return 0;
  return Name[3] - '0';
}

// Listed is kept as a pointer, so the caller's vector must outlive the resolver.
TNameResolver::TNameResolver(const ports::TRoot& Root, const std::vector<ports::TPort>* Listed,
                             TEnvironment Environment)
    : Root(Root), Listed(Listed), Environment(std::move(Environment)) {
  // this-> reaches the member; the parameter of the same name has already been moved from.
  if (!this->Environment) this->Environment = [](const char* name) -> const char* { return std::getenv(name); };
}

const std::vector<ports::TPort>& TNameResolver::Ports() {
  if (Listed) return *Listed;
  // Read, not an empty Own, marks the listing as done, so a machine without ports is not scanned
  // again at each call.
  if (!Read) Own = ports::ListPorts(Root), Read = true;
  return Own;
}

TDeviceName TNameResolver::Resolve(const std::string& Given, bool ComFallback) {
  TDeviceName name{Given, Given == "COM1" ? std::string() : Given, {}, false};
  // Named, but as nothing: the open's failure, as for an empty PELCOMM_COMn.
  if (Given.empty()) {
    name.Error = "no device named";
    return name;
  }
  if (const int com = ComNumber(Given)) {
    const std::string variable = "PELCOMM_COM" + std::to_string(com);
    // Set but empty is the component's to refuse, as it always has.
    if (!ComFallback && !Environment(variable.c_str())) {
      name.Error = "no device named";
      name.Usage = true;
    }
    return name;
  }
  if (!ports::IsUsbSelector(Given)) return name;
  const ports::TResolved r = ports::ResolveOne(Given, Ports());
  name.Device = r.Device;
  name.Error = r.Error;
  name.Usage = r.Usage;
  return name;
}

TNameResolver::TList TNameResolver::ResolveList(const std::vector<std::string>& Given, bool All, bool ComFallback,
                                                bool FromOption) {
  TList list;
  // COM1 resolves with an empty Device, so it is compared by its given name, as failed names are.
  // A path and a usb: selector that reach the same Device count as one.
  const auto key = [](const TDeviceName& n) { return n.Named() && !n.Device.empty() ? n.Device : n.Given; };
  const auto add = [&](TDeviceName name) {
    // The first mention wins, which keeps the list in the order given.
    for (const TDeviceName& n : list.Names)
      if (key(n) == key(name)) return;
    list.Names.push_back(std::move(name));
  };
  for (const std::string& given : Given) {
    if (All && ports::IsUsbSelector(given)) {
      const ports::TSelection s = ports::SelectUsb(given, Ports());
      if (!s.Error.empty()) return {{}, s.Error};
      // This is no usage error: the entry carries its message and the remaining names are still
      // resolved.
      if (s.Matches.empty()) add({given, {}, "no such device: no serial device matches " + ports::DeviceText(given), false});
      for (const ports::TPort& p : s.Matches) add({given, p.Path, {}, false});
      continue;
    }
    TDeviceName name = Resolve(given, ComFallback);
    // NoDeviceNamedText builds the variable's name from the COM number, so other usage errors,
    // such as an ambiguous selector, keep their own text.
    if (name.Usage) return {{}, ComNumber(given) ? NoDeviceNamedText(name, FromOption) : name.Error};
    add(std::move(name));
  }
  return list;
}

std::optional<ports::TPort> TNameResolver::PortOf(const TDeviceName& Name) {
  if (!Name.Named() || Name.Device.empty()) return std::nullopt;
  return ports::FindPort(Ports(), Name.Device, Root);
}

std::string DevicesHere(const std::vector<ports::TPort>& Ports) {
  if (Ports.empty()) return "\n  (no serial devices found)";
  std::string text;
  for (const ports::TPort& p : Ports) text += "\n  " + ports::DeviceText(p.Path) + "  " + ports::Description(p);
  return text;
}

std::string NoDeviceNamedText(const TDeviceName& Name, bool FromOption) {
  const std::string variable = "PELCOMM_COM" + std::to_string(ComNumber(Name.Given));
  return Name.Error + ": " +
         (FromOption ? Name.Given + " is " + variable + ", which is not set" : "give --device DEVICE or set " + variable);
}
