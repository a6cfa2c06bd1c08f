// The program's end: the exit-procedure chain, Halt, and runtime errors that carry a
// number and the segment:offset in the program image where they happened.
#pragma once
#include <cstdint>
#include <source_location>

#include "pc/memory.h"

namespace rt {

using ExitProcedure = void (*)();

// The head of the exit chain. Each procedure saves the one before it at start-up and
// puts it back when it runs, so the chain unwinds newest first.
extern ExitProcedure ExitProc;
extern int ExitCode;
// The address of the runtime error being reported; nil for a normal end. An exit
// procedure that handles the error clears it, which suppresses the standard report.
extern pc::FarPtr ErrorAddr;

// The runtime error that a C++ exception escaping the program becomes: the same report,
// exit chain and exit code as any other runtime error.
constexpr uint8_t kUnhandledException = 217;
// What that exception said (its what()), empty for every other end.
const char* ExceptionText();

// Ends the program: unwinds to RunProgram, which runs the chain.
[[noreturn]] void Halt(int code = 0);
// Ends the process at once with the code, without the exit chain: for the moment
// after the program's memory has been given away, when its exit procedures and the
// data they work on are not there.
[[noreturn]] void HardExit(int code);
// Ends the program with runtime error n at the caller's place in the image.
[[noreturn]] void RunError(uint8_t n, std::source_location where = std::source_location::current());
// The image address that stands for a place in the source.
pc::FarPtr ImageAddress(const std::source_location& where);

// Where the standard report goes: the program's standard output. Set by whoever
// owns it (the console unit); defaults to DOS handle 1.
using ReportWriter = void (*)(const char* text);
void SetReportWriter(ReportWriter w);

// Runs the program's main block, then the exit chain, then the standard runtime-error
// report if ErrorAddr is still set. Returns the exit code's low byte.
int RunProgram(void (*mainBlock)());

// For tests: true while RunProgram is running.
bool ProgramRunning();

}  // namespace rt
