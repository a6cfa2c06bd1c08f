// Starting the command processor or another program from inside the door, with the
// door swapped out of memory while the child runs: the shell's copy of the
// environment, the command processor from COMSPEC, the program search along PATH,
// redirections in the argument text, the swap directory and the result codes.
#pragma once
#include <cstdint>

#include "pc/memory.h"
#include "rt/counted_string.h"

namespace velkan {

using ShellResult = uint16_t;
using SwapOptions = uint16_t;

// Result codes besides the child's own (high byte 00h-03h). Those that end in 00h
// carry a further code in their low byte: PrepareSwap's (negated), FindProgram's
// (negated), or the DOS error.
constexpr ShellResult shellSwapPrepareFailed = 0x0100;
constexpr ShellResult shellNoSwapSpace = 0x0101;
constexpr ShellResult shellNoResidentArea = 0x0102;
constexpr ShellResult shellNotFound = 0x0200;
constexpr ShellResult shellNoCommandProcessor = 0x0207;
// The argument text, redirections taken out, is longer than the 126 characters DOS
// passes to a child.
constexpr ShellResult shellTailTooLong = 0x0208;
constexpr ShellResult shellExecRefused = 0x0300;
constexpr ShellResult shellNoHeapForEnvironment = 0x0400;
constexpr ShellResult shellNoMediumReserved = 0x0500;
constexpr ShellResult shellBlockNotFound = 0x0501;
constexpr ShellResult shellSwapWriteFailed = 0x0502;
constexpr ShellResult shellBadRedirection = 0x0600;

// PathFlags bits of ResolvePath.
constexpr uint16_t pathWildcards = 0x0001, pathExtension = 0x0002, pathName = 0x0004,
                   pathDirectory = 0x0008, pathDrive = 0x0010, pathExists = 0x0020,
                   pathReadOnly = 0x0100, pathIsDirectory = 0x1000;

// An empty program means the command processor. Returns the child's exit code and how
// it ended, or a failure code.
ShellResult ShellRun(const rt::CountedString& program, const rt::CountedString& arguments,
                     SwapOptions options, uint16_t neededParagraphs, bool newEnvironment);

// Sets NAME=value in the shell's copy of the environment; "NAME=" removes it.
void ShellSetEnv(const rt::CountedString& assignment);

struct PathParts {
  rt::CountedString drive, directory, name, extension;
};
// Fills the parts and the full path; returns PathFlags, negative on an error.
int ResolvePath(const rt::CountedString& path, uint16_t mode, PathParts& parts,
                rt::CountedString& fullPath);
// 1 program, 2 batch file, 3 the command processor, 0 not found, negative an error;
// on success name holds the full path.
int FindProgram(rt::CountedString& name);
bool FindSwapDirectory(rt::CountedString& directory);
// The three names (heap texts: the name, NUL; ">" in front to append); false on a bad
// form. The argument text is cut before start.
bool ParseRedirections(rt::CountedString& arguments, int start, pc::FarPtr names[3]);
// Frees what ParseRedirections allocated.
void FreeRedirections(pc::FarPtr names[3]);

// The command processor as COMSPEC gave it (for tests): its path and arguments.
rt::CountedString CommandProcessorPath();
rt::CountedString CommandProcessorArguments();
// Forgets the environment table and the command processor (program start; tests).
void InitShell();

}  // namespace velkan
