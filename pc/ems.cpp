/*
 * Answers interrupt 67h as an expanded memory manager. The pages live in host vectors, one set per
 * handle, while the four slots of the page frame in emulated memory hold copies: mapping saves a
 * slot's old page and then copies the new one in. All state sits in one object that InstallEms
 * resets, so it has to run before programs call the interrupt. Fault settings in the same object
 * can make allocation or mapping fail on demand.
 */
#include "pc/ems.h"

#include <cstring>
#include <vector>

#include "pc/cpu.h"
#include "pc/memory.h"

namespace pc {

namespace {

// Status codes in AH.
constexpr uint8_t kOk = 0x00, kInternalError = 0x80, kBadHandle = 0x83, kBadFunction = 0x84,
                  kNoHandles = 0x85, kMoreThanTotal = 0x87, kMoreThanFree = 0x88, kZeroPages = 0x89,
                  kBadLogicalPage = 0x8A, kBadPhysicalPage = 0x8B;
constexpr uint8_t kVersion40 = 0x40;
constexpr int kPhysicalPages = 4;
constexpr int kMaxHandles = 255;
constexpr uint16_t kUnmap = 0xFFFF;
constexpr char kDeviceName[] = "EMMXXXX0";
// Programs detect a manager by looking for the device name at this offset in the segment of vector
// 67h.
constexpr uint16_t kDeviceNameOffset = 0x0A;

// A handle's number is its index in the vector, so released entries stay in place, unused, until
// the number is given out again.
struct Handle {
  bool used = false;
  std::vector<std::vector<uint8_t>> pages;
};

struct Mapping {
  // -1 means the slot holds no page, so nothing is saved from it.
  int handle = -1;
  uint16_t page = 0;
};

struct Manager {
  bool on = false;
  uint16_t totalPages = 0;
  std::vector<Handle> handles;
  Mapping mapped[kPhysicalPages];
  EmsFaults faults;
};
Manager ems;

uint8_t* Frame(int physical) {
  return Mem(FarPtr(uint16_t(kEmsFrameSeg + physical * (kEmsPageBytes / 16)), 0));
}

uint16_t FreePages() {
  if (ems.faults.full) return 0;
  uint32_t used = 0;
  for (const Handle& h : ems.handles)
    if (h.used) used += uint32_t(h.pages.size());
  return uint16_t(used >= ems.totalPages ? 0 : ems.totalPages - used);
}

bool ValidHandle(uint16_t h) {
  return h < ems.handles.size() && ems.handles[h].used;
}

// Banking is a copy: what the frame holds goes back to its page before another comes in.
void SaveFrame(int physical) {
  Mapping& m = ems.mapped[physical];
  // The handle and page are checked again before the copy, so a mapping that no longer matches a
  // page is just dropped.
  if (m.handle >= 0 && ValidHandle(uint16_t(m.handle)) &&
      m.page < ems.handles[size_t(m.handle)].pages.size())
    std::memcpy(ems.handles[size_t(m.handle)].pages[m.page].data(), Frame(physical), kEmsPageBytes);
  m.handle = -1;
}

uint8_t Map(uint8_t physical, uint16_t logical, uint16_t handle) {
  if (!ValidHandle(handle)) return kBadHandle;
  if (physical >= kPhysicalPages) return kBadPhysicalPage;
  // 0 fails the call, a negative count never does, and a positive one counts down: 2 lets two
  // calls through and fails from the third on. A call that then names a bad logical page has still
  // used one up.
  if (ems.faults.mapsBeforeFailure == 0) return kInternalError;
  if (ems.faults.mapsBeforeFailure > 0) --ems.faults.mapsBeforeFailure;
  Handle& h = ems.handles[handle];
  if (logical != kUnmap && logical >= h.pages.size()) return kBadLogicalPage;
  // Comes after all the checks, so a refused call leaves the slot as it was, and before the copy
  // in, so remapping the same page keeps what the program wrote to it.
  SaveFrame(physical);
  if (logical == kUnmap) return kOk;
  std::memcpy(Frame(physical), h.pages[logical].data(), kEmsPageBytes);
  ems.mapped[physical] = Mapping{int(handle), logical};
  return kOk;
}

void Int67(Registers& r) {
  uint8_t status = kOk;
  switch (r.ah) {
    case 0x40:
      break;
    case 0x41:
      r.bx = kEmsFrameSeg;
      break;
    case 0x42:
      r.bx = FreePages();
      r.dx = ems.totalPages;
      break;
    case 0x43: {
      if (r.bx == 0) {
        status = kZeroPages;
        break;
      }
      // Tested before the free count, so a request that could never fit gets a different code from
      // one that might fit later.
      if (r.bx > ems.totalPages) {
        status = kMoreThanTotal;
        break;
      }
      if (r.bx > FreePages()) {
        status = kMoreThanFree;
        break;
      }
      if (ems.faults.refuseAllocation) {
        status = kInternalError;
        break;
      }
      // Handle 0 is the system's, so the search starts at 1 and takes the lowest unused number.
      size_t h = 1;
      while (h < ems.handles.size() && ems.handles[h].used) ++h;
      if (h > kMaxHandles) {
        status = kNoHandles;
        break;
      }
      if (h == ems.handles.size()) ems.handles.emplace_back();
      ems.handles[h].used = true;
      ems.handles[h].pages.assign(r.bx, std::vector<uint8_t>(kEmsPageBytes, 0));
      r.dx = uint16_t(h);
      break;
    }
    case 0x44:
      status = Map(r.al, r.bx, r.dx);
      break;
    case 0x45:
      if (!ValidHandle(r.dx) || r.dx == 0) {
        status = kBadHandle;
        break;
      }
      // Unmapped without saving, since the pages are going away. A mapping left behind could write
      // old frame contents into the next handle given this number.
      for (Mapping& m : ems.mapped)
        if (m.handle == r.dx) m.handle = -1;
      ems.handles[r.dx] = Handle();
      break;
    case 0x46:
      r.al = kVersion40;
      break;
    default:
      status = kBadFunction;
      break;
  }
  r.ah = status;
}

void BareIret(Registers&) {}

}  // namespace

void InstallEms(uint32_t kb) {
  ems = Manager();
  if (kb == 0) {
    // Without expanded memory the vector still leads to a routine that just returns, and the name
    // bytes are cleared so that detection fails.
    FarPtr iret = RomRoutine(BareIret);
    std::memset(Mem(FarPtr(iret.seg, kDeviceNameOffset)), 0, 8);
    SetVector(0x67, iret);
    return;
  }
  ems.on = true;
  uint32_t pages = kb / 16;
  // Pages are 16 KB and a partial one is dropped: 1000 KB gives 62.
  ems.totalPages = uint16_t(pages > 0x7FFF ? 0x7FFF : pages);
  ems.handles.resize(1);
  ems.handles[0].used = true;  // the system's handle, with no pages
  FarPtr entry = RomRoutine(Int67);
  SetVector(0x67, entry);
  std::memcpy(Mem(FarPtr(entry.seg, kDeviceNameOffset)), kDeviceName, 8);
}

// InstallEms resets these settings, so set them after it.
EmsFaults& TheEmsFaults() {
  return ems.faults;
}

int EmsHandlesInUse() {
  int n = 0;
  for (size_t h = 1; h < ems.handles.size(); ++h) n += ems.handles[h].used ? 1 : 0;
  return n;
}

}  // namespace pc
