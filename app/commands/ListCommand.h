#pragma once
// cardprobe list: the serial devices of the machine, one line (or JSON
// object) each.
#include <string>

#include "ports/PortList.h"

// Prints the list on standard output; returns the exit status.
int RunList(bool Json, const ports::TRoot& Root = {});
