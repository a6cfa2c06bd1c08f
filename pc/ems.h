// Expanded memory on INT 67h: a LIM EMS 4.0 manager with 16 KiB pages banked into a
// page frame at E000h. Only the functions a swapping program needs: status, page
// frame, page counts, allocate, map and unmap, release, version.
#pragma once
#include <cstdint>

namespace pc {

constexpr uint16_t kEmsFrameSeg = 0xE000;
constexpr uint16_t kEmsPageBytes = 0x4000;

// Conditions a test can switch on.
struct EmsFaults {
  bool full = false;              // no free pages left
  bool refuseAllocation = false;  // the manager fails an allocation (internal error)
  int mapsBeforeFailure =
      -1;  // map calls that still succeed; then every one fails (-1: all succeed)
};

// kb 0: no manager; the vector then points at a bare IRET without a device name.
void InstallEms(uint32_t kb);
EmsFaults& TheEmsFaults();
// Handles allocated by programs (the system's handle 0 not counted).
int EmsHandlesInUse();

}  // namespace pc
