// DOS's own state, shared by its parts: the dispatcher and its function table, the
// handles, the paths and directories, find first/next, processes and memory.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/dos_host.h"

namespace pc::dos {

enum class Kind : uint8_t { kFile, kStdin, kStdout, kStderr, kNul, kCon };

// One entry of the system file table; handles in a PSP's job file table index it.
struct OpenFile {
  int refs = 0;
  Kind kind = Kind::kFile;
  int fd = -1;
  uint8_t mode = 0;  // the open's access and sharing byte
  uint8_t drive = 2;
  bool written = false;
  std::string hostPath;
};

constexpr size_t kMaxOpenFiles = 255;

struct State {
  DosConfig config;
  std::array<std::vector<std::string>, 26> cwd;  // host names of each drive's current dir
  uint8_t drive = 2;
  std::vector<OpenFile> sft;
  uint16_t psp = 0;
  FarPtr dta;
  bool breakFlag = false;
  bool verify = false;
  uint16_t lastError = 0;
  uint8_t errClass = 0, errAction = 0, errLocus = 0;
  uint8_t allocStrategy = 0;
  uint16_t childReturn = 0;   // what 4Dh answers: how the last child ended, its code
  int simulatedChildren = 0;  // simulated children running (their ends unwind to EXEC)
  StdoutSink sink = nullptr;
  TerminateHook terminate = nullptr;
  bool installed = false;
};

State& S();
HostFiles* Files();

// --- the function table ------------------------------------------------------------

using Handler = void (*)(Registers& r);
// A function of its own (keyed by AH). needsFiles: answered only when the host's files
// are there (else "invalid function").
void SetFunction(uint8_t ah, Handler h, bool needsFiles = false);
// A sub-function (keyed by AH and AL); an AL without a handler fails with 1, or goes to
// the group's fallback when one is set.
void SetSubFunction(uint8_t ah, uint8_t al, Handler h, bool needsFiles = false);
void SetSubFallback(uint8_t ah, Handler h);

void RegisterHandleFunctions();
void RegisterPathFunctions();
void RegisterFindFunctions();
void RegisterProcessFunctions();
void RegisterMemoryFunctions();

void Ok(Registers& r);
// CF set, AX = code, and the extended error (59h) recorded.
void Fail(Registers& r, uint16_t code);
// As Fail, but AX gets the code a program sees and 59h the real one (sharing).
void FailAs(Registers& r, uint16_t ax, uint16_t extended);
// Fail(code) when code is not 0, else AX = ax and success; a sharing violation shows
// as access denied, as SHARE gives a handle open.
void Answer(Registers& r, uint16_t code, uint16_t ax);

std::string ReadAsciiz(FarPtr p, size_t max = 128);
void WriteAsciiz(FarPtr p, const std::string& s);
std::string Upper(std::string s);
bool IsSep(char c);

// Console output of 02h/06h/09h and of handles 1 and 2.
void WriteStdout(const uint8_t* p, size_t n);
void Terminate(uint8_t code);

// --- handles -----------------------------------------------------------------------

FarPtr Jft(uint16_t psp);
uint16_t JftSize(uint16_t psp);
uint8_t& JftEntry(uint16_t psp, uint16_t h);
OpenFile* FileOf(uint16_t handle);
void ResetFiles();  // the standard entries 0-4
void StandardJft(uint16_t psp);
void InheritJft(uint16_t child, uint16_t parent);
// Gives back every handle of a process (at its end).
void CloseAllHandles(uint16_t psp);
// The host descriptor behind a handle of the current process, for a host child's
// standard streams; -1 for NUL.
int HostFdOf(uint16_t handle);

enum class How { kOpen, kCreate, kCreateNew, kCreateScratch };
uint16_t OpenFileAt(const std::string& name, uint8_t mode, How how, uint16_t attr,
                    uint16_t& handle);

// --- paths -------------------------------------------------------------------------

constexpr uint8_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolume = 0x08,
                  kAttrDir = 0x10, kAttrArchive = 0x20;

struct DosPath {
  uint8_t drive = 2;
  std::vector<std::string> parts;
};
uint16_t ParsePath(const std::string& text, DosPath& out);
uint16_t HostPathOf(const DosPath& p, std::string& host);
std::string CanonicalText(const DosPath& p);
uint16_t DirOf(const std::string& path, DosPath& p, std::string& host, bool mustExist);
void InitCurrentDirs();
uint8_t AttrOf(const std::string& name, const HostFileInfo& info);
// A drive number as DL gives it (0 = current, 1 = A:); 0Fh when there is none.
uint16_t DriveArg(uint8_t dl, uint8_t& drive);

// Host time stamps as DOS's file time and date words.
void DosStamp(int64_t localMicros, uint16_t& time, uint16_t& date);
int64_t FromStamp(uint16_t time, uint16_t date);

// --- find first/next ---------------------------------------------------------------

void ResetSearches();

// --- memory ------------------------------------------------------------------------

void InitMemory();
// Frees every block a process owns (at its end).
void FreeBlocksOf(uint16_t owner);

}  // namespace pc::dos
