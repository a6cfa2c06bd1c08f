// The machine a fuzz target runs on: built once per process and put back to a known
// state before every input, or built anew for each. Outside bytes go in; nothing may
// crash, hang or read past a buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "rt/counted_string.h"

namespace fuzz {

// Video, keyboard, console, PIC, clock (running fast, so key waits end by their limits at
// once) and DOS over a scratch folder that is the current directory. Local session.
void StartMachine();
// The same, built anew for every input, on host time that moves a step at each reading
// and a clock at real speed: for a target whose devices keep state between calls (a
// UART, the FOSSIL's buffers) and wait on the line, so that each input starts where the
// first did, runs the same every time and costs what it does alone.
void StartFreshMachine();

// The scratch folder (host path) and a file written into it.
const std::string& Folder();
void WriteFile(const std::string& name, const uint8_t* data, size_t n);

// Runs body as the program's main block: a Halt or runtime error ends it, not the process.
int RunAsProgram(void (*body)());

// A counted string of at most 255 of the input's bytes.
rt::CountedString Text(const uint8_t* data, size_t n);

}  // namespace fuzz
