#pragma once
// The component on a chip gadget's line.
#include <gtest/gtest.h>

#include "Gadget.h"
#include "GuestLine.h"

namespace guest {

// Every case starts once the chip has sent all it had, with the line
// quiet and what the chip kept of an earlier case dropped.
class TChipLineTest : public TGuestLineTest {
 protected:
  void SetUpOnChip(const TDriver& chip) {
    ASSERT_TRUE(TChip::Of(chip).Idle());
    SetUpOn(chip, ChipQuiet);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Chip().Flush());
  }
  TChip& Chip() const { return TChip::Of(*Driver); }
};

}  // namespace guest
