#include "commands/ListCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ports/Selector.h"
#include "run/ExitCodes.h"
#include "run/StandardError.h"

namespace {

void PrintPort(const ports::TPort& p) {
  std::string head = p.Path + "  " + ports::Description(p) + "  [" + (p.Driver.empty() ? "no driver" : p.Driver);
  if (p.Usb) {
    head += ", usb " + p.Usb->VendorId + ":" + p.Usb->ProductId;
    if (p.Usb->Interface >= 0) head += " interface " + std::to_string(p.Usb->Interface);
  }
  head += "]";
  std::printf("%s\n", head.c_str());
  for (const std::string& link : p.ById) std::printf("    %s\n", link.c_str());
  for (const std::string& link : p.ByPath) std::printf("    %s\n", link.c_str());
  if (!p.Holders.empty()) std::printf("    busy: %s\n", ports::HeldText(p.Holders).c_str());
  if (!p.Access.Allowed) std::printf("    no permission: %s\n", p.Access.Why.c_str());
}

}  // namespace

int RunList(bool Json, const ports::TRoot& Root) {
  std::string problem;
  const std::vector<ports::TPort> list = ports::ListPorts(Root, &problem);
  // No list is not an empty one: a script must not read "none plugged in".
  if (!problem.empty()) {
    SayOnStandardErrorF("cardprobe: cannot look for serial devices: %s", problem.c_str());
    return ExitNotSettled;
  }
  for (const ports::TPort& p : list) {
    if (Json)
      std::printf("%s\n", ports::PortJson(p).c_str());
    else
      PrintPort(p);
  }
  if (list.empty()) SayOnStandardErrorF("cardprobe: no serial devices found");
  // A list that did not reach its reader is no list, as for the other commands.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  SayOnStandardErrorF("cardprobe: standard output: %s", std::strerror(errno));
  return ExitOutput;
}
