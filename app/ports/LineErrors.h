#pragma once
// What a kernel driver keeps from the program of the line errors its chip
// sees, so that a user who counts on them knows before trusting a quiet line.
#include <string>

namespace ports {

// One sentence, or empty where the driver reports them all (or nothing is
// known of it): ch341 reports none, pl2303 cannot tell parity from framing.
std::string LineErrorsNote(const std::string& driver);

}  // namespace ports
