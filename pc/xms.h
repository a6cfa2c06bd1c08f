// Extended memory through an XMS 3.0 driver: INT 2Fh 4300h (installed) and 4310h (the
// driver's far entry point), with the functions a swapping program needs: version,
// free memory, allocate, free and move. The HMA is not handed out: the run-time
// library keeps its transfer buffer there.
#pragma once
#include <cstdint>

#include "pc/memory.h"

namespace pc {

struct XmsFaults {
  bool full = false;              // no free extended memory left
  bool refuseAllocation = false;  // the driver fails an allocation
  int movesBeforeFailure = -1;    // moves that still succeed; then every one fails (-1: all)
};

// kb 0: no driver; 4300h is then not answered.
void InstallXms(uint32_t kb);
XmsFaults& TheXmsFaults();
int XmsHandlesInUse();
// The driver's entry, as 4310h gives it.
FarPtr XmsEntry();

}  // namespace pc
