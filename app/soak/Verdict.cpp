/*
 * Gives each verdict a fixed text, with spaces for people and with underscores for JSON keys; the
 * strings are literals, so nobody frees them.
 */
#include "soak/Verdict.h"

const char* VerdictName(ERoundVerdict Verdict) {
  switch (Verdict) {
    case ERoundVerdict::Pass: return "pass";
    case ERoundVerdict::NoReply: return "no reply";
    case ERoundVerdict::WrongStatus: return "wrong status";
    case ERoundVerdict::NoStatus: return "no status";
    case ERoundVerdict::LineError: return "line error";
    case ERoundVerdict::LostLine: return "lost line";
  }
  // Reached only by a value outside the enum. Without a default label, compilers can warn when a
  // new verdict has no case.
  return "?";
}

const char* VerdictKey(ERoundVerdict Verdict) {
  switch (Verdict) {
    case ERoundVerdict::Pass: return "pass";
    case ERoundVerdict::NoReply: return "no_reply";
    case ERoundVerdict::WrongStatus: return "wrong_status";
    case ERoundVerdict::NoStatus: return "no_status";
    case ERoundVerdict::LineError: return "line_error";
    case ERoundVerdict::LostLine: return "lost_line";
  }
  return "?";
}
