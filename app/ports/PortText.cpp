// A port as `cardprobe list` shows it to a person.
#include "PortList.h"

#include "DeviceText.h"
#include "LineErrors.h"

namespace ports {

// The bracket opened on the head line stays open through the usb and pci parts, so anything about
// driver or bus has to be appended before the "]".
std::string PortText(const TPort& p) {
  std::string text = DeviceText(p.Path) + "  " + Description(p) + "  [" + (p.Driver.empty() ? "no driver" : p.Driver);
  if (p.Usb) {
    text += ", usb " + p.Usb->VendorId + ":" + p.Usb->ProductId;
    if (!p.Usb->Location.empty()) text += " at " + p.Usb->Location;
    // Interface is -1 when unknown, so 0 is a real number and is printed.
    if (p.Usb->Interface >= 0) text += " interface " + std::to_string(p.Usb->Interface);
  }
  if (p.Pci) text += ", pci " + p.Pci->VendorId + ":" + p.Pci->DeviceId + " at " + p.Pci->Slot;
  text += "]\n";
  if (p.Console) text += "    the system console: the machine's own messages (and perhaps a login) are on it\n";
  for (const std::string& link : p.ById) text += "    " + DeviceText(link) + "\n";
  for (const std::string& link : p.ByPath) text += "    " + DeviceText(link) + "\n";
  // HeldText is empty for no holders; the check keeps out a bare "busy:" line.
  if (!p.Holders.empty()) text += "    busy: " + HeldText(p.Holders) + "\n";
  if (!p.Access.Allowed) text += "    no permission: " + p.Access.Why + "\n";
  if (const std::string note = LineErrorsNote(p.Driver); !note.empty()) text += "    line errors: " + note + "\n";
  return text;
}

}  // namespace ports
