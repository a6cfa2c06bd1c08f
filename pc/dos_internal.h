// DOS's own state, shared by its parts (dispatcher, files, memory).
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
  StdoutSink sink = nullptr;
  TerminateHook terminate = nullptr;
  bool installed = false;
};

State& S();
HostFiles* Files();

void Ok(Registers& r);
// CF set, AX = code, and the extended error (59h) recorded.
void Fail(Registers& r, uint16_t code);
// As Fail, but AX gets the code a program sees and 59h the real one (sharing).
void FailAs(Registers& r, uint16_t ax, uint16_t extended);

std::string ReadAsciiz(FarPtr p, size_t max = 128);
void WriteAsciiz(FarPtr p, const std::string& s);

// Handles.
OpenFile* FileOf(uint16_t handle);
void ResetFiles();  // the standard entries 0-4
void StandardJft(uint16_t psp);
void InheritJft(uint16_t child, uint16_t parent);

// The function groups; each returns false when the function is not its own.
bool FileFunction(Registers& r);
bool MemoryFunction(Registers& r);
void InitMemory();

// Paths.
struct DosPath {
  uint8_t drive = 2;
  std::vector<std::string> parts;
};
uint16_t ParsePath(const std::string& text, DosPath& out);
uint16_t HostPathOf(const DosPath& p, std::string& host);
std::string CanonicalText(const DosPath& p);
void InitCurrentDirs();

}  // namespace pc::dos
