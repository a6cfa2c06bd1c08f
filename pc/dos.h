// DOS on the host: INT 21h over host folders, handles over host descriptors, sharing
// modes and record locks as host file locks, and memory blocks on the MCB chain.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/memory.h"

namespace pc {

struct DosConfig {
  // The host folder behind each drive A: .. Z:; empty = no such drive.
  std::array<std::string, 26> drives;
  uint8_t currentDrive = 2;  // 0 = A:
  // The host folder that is the current directory; empty = the host's current
  // directory. Placed by PlaceCurrentFolder: on another drive when the current one
  // cannot name it, on a drive of its own when none can.
  std::string currentFolder;
  uint8_t versionMajor = 6, versionMinor = 22;
  DosConfig() { drives[2] = "/"; }
};

// A host folder as a DOS drive and the parts below its root, such that DOS can name it
// as a current directory (at most 63 characters after "X:\", no part holding DOS's
// separator): through the preferred drive when it holds the folder so, else the drive
// with the longest folder that does, else, as SUBST would, the first free letter from
// D: given the folder itself as its root. False when none can be had.
bool PlaceHostFolder(DosConfig& config, const std::string& hostFolder, uint8_t preferred,
                     uint8_t& drive, std::vector<std::string>& parts);
// The DOS path ("X:\DIR\NAME") of an absolute host path, its folder placed as above;
// false when it cannot be had.
bool DosPathOfHost(DosConfig& config, const std::string& hostPath, std::string& dosPath);
// The current folder (config.currentFolder, else the host's) placed as above, the
// current drive preferred; the current drive may become a drive of its own.
void PlaceCurrentFolder(DosConfig& config);

// Builds DOS in the machine: kernel data, the MCB chain over conventional memory, the
// root process (the command interpreter's PSP) and the INT 20h-2Eh vectors. Needs the
// host's files (SetHostFiles) and clock.
void InstallDos(const DosConfig& config);
bool DosInstalled();

// Where the program's handles 1 and 2 go; nullptr = host descriptors 1 and 2.
using StdoutSink = void (*)(const uint8_t* data, size_t n);
void SetStdoutSink(StdoutSink sink);
// Called by 4Ch / 00h / INT 20h; boot code points it at the run-time support's Halt.
using TerminateHook = void (*)(uint8_t code);
void SetTerminateHook(TerminateHook hook);

// A child program that the virtual DOS answers itself instead of running a host
// program: registered at a DOS path, for tests.
struct SimulatedChildRun {
  uint16_t psp = 0;     // the child's PSP; its block ends at the PSP's memory top
  uint16_t envSeg = 0;  // its copy of the environment
  std::string tail;     // the command tail without its length byte and carriage return
  std::vector<std::string> environment;
};
// Returns the exit code. It may instead end through 4Ch or stay resident through 31h.
using SimulatedChild = std::function<uint8_t(const SimulatedChildRun&)>;
// neededParagraphs: the memory the child's load needs, its PSP included; EXEC fails
// with 8 when the largest free block is smaller.
void AddSimulatedChild(const std::string& dosPath, uint16_t neededParagraphs, SimulatedChild run);
void ClearSimulatedChildren();

// The INT 21h dispatcher itself, for code that wants DOS without the vector.
void Int21(Registers& r);

// Fixed places.
constexpr uint16_t kDosDataSeg = 0x0070;  // list of lists at 0070:0026
constexpr uint16_t kListOfLists = 0x0026;
constexpr uint16_t kFirstMcbSeg = 0x0100;
constexpr uint16_t kMemoryTopSeg = 0xA000;

// Memory blocks (the services behind 48h/49h/4Ah). Segments are those of the blocks'
// data, one paragraph above their MCB. Return a DOS error; on 8, largest gets the
// biggest block that could be had.
uint16_t DosAllocate(uint16_t paragraphs, uint16_t owner, uint16_t& seg, uint16_t& largest);
uint16_t DosFree(uint16_t seg);
uint16_t DosResize(uint16_t seg, uint16_t paragraphs, uint16_t& largest);
// Names the block's owner in its MCB (bytes 8-15), as DOS 4+ does.
void DosSetBlockName(uint16_t seg, const std::string& name);

uint16_t CurrentPsp();
void SetCurrentPsp(uint16_t psp);
FarPtr CurrentDta();
void SetCurrentDta(FarPtr dta);

// The canonical DOS path ("C:\DIR\FILE.EXT") of a path, as 60h gives it; 3 when the
// drive is invalid.
uint16_t DosFullPath(const std::string& path, std::string& full);

// PSP layout.
namespace psp {
constexpr uint16_t kInt20 = 0x00;
constexpr uint16_t kMemTop = 0x02;
constexpr uint16_t kTerminate = 0x0A;
constexpr uint16_t kBreak = 0x0E;
constexpr uint16_t kCritical = 0x12;
constexpr uint16_t kParent = 0x16;
constexpr uint16_t kJft = 0x18;
constexpr uint16_t kEnvSeg = 0x2C;
constexpr uint16_t kJftSize = 0x32;
constexpr uint16_t kJftPtr = 0x34;
constexpr uint16_t kPrevPsp = 0x38;
constexpr uint16_t kVersion = 0x40;
constexpr uint16_t kDosCall = 0x50;
constexpr uint16_t kFcb1 = 0x5C;
constexpr uint16_t kFcb2 = 0x6C;
constexpr uint16_t kTail = 0x80;
constexpr uint16_t kHandles = 20;
}  // namespace psp

// Fills a PSP: INT 20h, memory top, the parent's vectors, handles inherited from the
// parent (those not opened with the no-inherit bit), the environment and the tail.
void BuildPsp(uint16_t seg, uint16_t parent, uint16_t memTop, uint16_t envSeg,
              const std::string& tail);

}  // namespace pc
