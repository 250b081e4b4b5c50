/*
 * The tests stand in order of precedence and the first that holds decides, so a round has one
 * verdict; without an expected status, any status passes.
 */
#include "soak/Round.h"

ERoundVerdict VerdictOf(bool LostLine, const std::vector<std::string>& LineErrors, bool Replied,
                        std::optional<int> Status, std::optional<int> Expect) {
  if (LostLine) return ERoundVerdict::LostLine;
  if (!LineErrors.empty()) return ERoundVerdict::LineError;
  if (!Replied) return ERoundVerdict::NoReply;
  if (!Status) return ERoundVerdict::NoStatus;
  if (Expect && *Expect != *Status) return ERoundVerdict::WrongStatus;
  return ERoundVerdict::Pass;
}
