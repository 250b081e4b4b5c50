#pragma once
// After an open: says on standard error when the line does not run at the
// rate asked (the driver kept another, or the adapter cannot make it), and
// returns what it really runs at.
#include <string>

#include "ports/LineRate.h"

ports::TLineRate SayLineRate(const std::string& Device, unsigned Asked, unsigned ReadBack);
