#pragma once
// cardprobe list: the serial devices of the machine, one line (or JSON
// object) each, and the reasons an open of one failed, in the same words.
#include <string>

#include "PelComm32.h"
#include "ports/LineRate.h"
#include "ports/PortList.h"

// Prints the list on standard output; returns the exit status.
int RunList(bool Json, const ports::TRoot& Root = {});

// Why an open of the component failed, with who holds a busy device when
// that can be seen: "busy: another program has it open (held by minicom
// (pid 4242))".
std::string OpenFailureText(const pelcomm::ECommsError& Error);

// After an open: says on standard error when the line does not run at the
// rate asked (the driver kept another, or the adapter cannot make it), and
// returns what it really runs at.
ports::TLineRate SayLineRate(const std::string& Device, unsigned Asked, unsigned ReadBack);
