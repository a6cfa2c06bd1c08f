// Program swapping: the door's memory written out to EMS, XMS or a swap file, the
// door shrunk to a small resident area at the start of its block, the child started
// from code in that area, and the door read back in when the child ends.
#pragma once
#include <cstdint>

#include "pc/memory.h"
#include "rt/counted_string.h"
#include "shell/command_launch.h"

namespace velkan {

// SwapOptions bits.
constexpr SwapOptions optSwapEms = 0x0001;
constexpr SwapOptions optSwapXms = 0x0002;
constexpr SwapOptions optSwapFile = 0x0004;
constexpr SwapOptions optXmsBeforeEms = 0x0010;
constexpr SwapOptions optHiddenSwapFile = 0x0040;
constexpr SwapOptions optUniqueSwapFile = 0x0080;
constexpr SwapOptions optNeverPreallocate = 0x0100;
constexpr SwapOptions optNoPreallocateRemote = 0x0200;
constexpr SwapOptions optInheritEnvironment = 0x4000;
// What SpawnSwapped receives besides the options of a swap.
constexpr SwapOptions kChainMode = 0xFFFF;
constexpr SwapOptions kNoSwap = 0x0000;

// SwapMethod values.
using SwapMethod = uint8_t;
constexpr SwapMethod swapNone = 0, swapEms = 1, swapXms = 2, swapFile = 4, swapChain = 0xFF;

// The state shared by the door and its resident code (100 bytes, in this order).
#pragma pack(push, 1)
struct SwapControlBlock {
  uint32_t xmsEntry;
  uint16_t walkStart;
  uint16_t ownBlock;
  uint16_t environmentBlock;
  uint16_t leftAloneBlock;
  uint16_t emsFrame;
  uint16_t handle;
  uint16_t otherBlocks;
  uint8_t method;
  char swapFileName[81];
};
struct SwapBlockDescriptor {
  uint16_t mcb;
  uint16_t size;
  uint16_t offset;
  uint16_t count;
  uint16_t toCome;
  uint8_t zero[6];
};
#pragma pack(pop)
static_assert(sizeof(SwapControlBlock) == 100);
static_assert(sizeof(SwapBlockDescriptor) == 16);

// The resident area, as offsets from the PSP.
namespace resident {
constexpr uint16_t kParagraphs = 0x58;
constexpr uint16_t kSaveFrom = 0x5C, kSaveTo = 0x580;  // bytes kept aside while the child runs
constexpr uint16_t kDoorStack = 0x5C;
constexpr uint16_t kFcb1 = 0x60, kFcb2 = 0x70;
constexpr uint16_t kOwnTail = 0x80;
constexpr uint16_t kExecBlock = 0x82;
constexpr uint16_t kReturnSp = 0x90;
constexpr uint16_t kDivideVector = 0x92;
constexpr uint16_t kHandleTable = 0x96, kHandleTableSize = 0xAA, kHandleTablePtr = 0xAC;
constexpr uint16_t kHandles5To10 = 0xB0;
constexpr uint16_t kStdDuplicates = 0xB6;
constexpr uint16_t kProgramPath = 0xBC;
constexpr uint16_t kCommandTail = 0x10E;
constexpr uint16_t kStackTop = 0x28E;
constexpr uint16_t kControlBlock = 0x28F;
constexpr uint16_t kDescriptor = 0x2F3;
constexpr uint16_t kXmsMove = 0x303;
constexpr uint16_t kExecResult = 0x313;
constexpr uint16_t kExecFlags = 0x315;
constexpr uint16_t kRecreateAddress = 0x317;
constexpr uint16_t kRecreateCode = 0x31A;
constexpr uint16_t kBareIret = 0x405;
constexpr uint16_t kStartCode = 0x406;
constexpr uint16_t kSwapInCode = 0x4D0;
constexpr uint16_t kResidentCodeBytes = 0x4D0 + 168 - 0x31A;
constexpr uint16_t kEnvironmentCopy = 0x580;
constexpr uint16_t kOwnBlockOffset = 0x590;  // from the own block's MCB
}  // namespace resident

// Measures what must be saved and reserves the space. swapFileName: the full name, or
// the directory alone with optUniqueSwapFile. Returns the method reserved, -1 when no
// allowed medium can take the door, -2 when the resident area cannot be set up.
int PrepareSwap(SwapOptions options, const rt::CountedString& swapFileName);

// Runs the child: swapped (options as given to PrepareSwap), without swapping
// (kNoSwap), or in the door's place (kChainMode). environment: the block and its
// length (0: the child inherits the door's). The redirection names are heap texts
// (nil when absent): the name, a NUL, with ">" in front to append.
ShellResult SpawnSwapped(SwapOptions options, const rt::CountedString& program,
                         const rt::CountedString& arguments, uint16_t environmentLength,
                         pc::FarPtr environment, pc::FarPtr stdinName, pc::FarPtr stdoutName,
                         pc::FarPtr stderrName);

// The door's control block (for tests).
const SwapControlBlock& CurrentSwapControlBlock();

// Where the resident code lies in the program image; it must lie above the resident
// area. Tests move it to see the check.
pc::FarPtr ResidentCodeImage();
void SetResidentCodeImage(pc::FarPtr at);

}  // namespace velkan
