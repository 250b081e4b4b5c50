#include "commands/ListCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ports/Selector.h"
#include "run/ExitCodes.h"
#include "run/StandardError.h"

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
      std::fputs(ports::PortText(p).c_str(), stdout);
  }
  if (list.empty()) SayOnStandardErrorF("cardprobe: no serial devices found");
  // A list that did not reach its reader is no list, as for the other commands.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  SayOnStandardErrorF("cardprobe: standard output: %s", std::strerror(errno));
  return ExitOutput;
}
