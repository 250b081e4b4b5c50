#pragma once
// A usage error of the command line, either face: the message and a
// pointer to --help on standard error; returns ExitUsage.
#include <string>

int UsageError(const std::string& Message);
