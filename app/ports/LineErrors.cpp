#include "LineErrors.h"

namespace ports {

std::string LineErrorsNote(const std::string& driver) {
  // ch341 passes every byte on as data and keeps no counters, whatever the
  // chip knew of it.
  if (driver == "ch341-uart")  // its usb-serial name, as sysfs has it
    return "the ch341 driver reports no line errors: a parity or framing error, an overrun or a break arrives as "
           "plain data";
  // pl2303 marks both alike and counts neither; an overrun leaves no trace.
  if (driver == "pl2303") return "the pl2303 driver cannot tell a parity error from a framing error and reports no overruns";
  return {};
}

}  // namespace ports
