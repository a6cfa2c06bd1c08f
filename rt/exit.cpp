#include "rt/exit.h"

#include <cstdio>
#include <exception>

#include "pc/cpu.h"
#include "rt/files.h"

namespace rt {

ExitProcedure ExitProc = nullptr;
int ExitCode = 0;
pc::FarPtr ErrorAddr{};

namespace {

struct HaltUnwind {};  // not a std::exception: nothing but RunProgram may catch it
struct HardExitUnwind {};

bool running = false;
char exceptionText[256];

// The exception as a runtime error at the boundary's own place: where it was thrown is
// gone with the unwinding.
void TakeException(const char* what, std::source_location where = std::source_location::current()) {
  std::snprintf(exceptionText, sizeof exceptionText, "%s", what && *what ? what : "(no text)");
  ExitCode = kUnhandledException;
  ErrorAddr = ImageAddress(where);
}

void DosWrite(const char* text) {
  pc::Registers r;
  size_t n = std::strlen(text);
  // DOS reads it from the run-time library's transfer buffer, outside the memory
  // that children may be given.
  pc::FarPtr buf = TransferBuffer();
  if (n > 0x800) n = 0x800;
  std::memcpy(pc::Mem(buf), text, n);
  r.ah = 0x40;
  r.bx = 1;
  r.cx = uint16_t(n);
  r.ds = buf.seg;
  r.dx = buf.ofs;
  pc::Intr(0x21, r);
}

ReportWriter writer = DosWrite;

}  // namespace

void SetReportWriter(ReportWriter w) {
  writer = w ? w : DosWrite;
}

pc::FarPtr ImageAddress(const std::source_location& where) {
  // A stable address per source place: the file picks a "code segment" inside the
  // image, the line the offset within it.
  uint32_t h = 2166136261u;
  for (const char* p = where.file_name(); *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
  uint16_t seg = uint16_t((h % 0x200) * 0x10);
  uint16_t ofs = uint16_t(where.line() * 4 + (where.column() & 3));
  return pc::FarPtr(seg, ofs);
}

void Halt(int code) {
  ExitCode = code;
  throw HaltUnwind{};
}

void HardExit(int code) {
  ExitCode = code;
  throw HardExitUnwind{};
}

void RunError(uint8_t n, std::source_location where) {
  ExitCode = n;
  ErrorAddr = ImageAddress(where);
  if (ErrorAddr.IsNil()) ErrorAddr = pc::FarPtr(0, 1);
  throw HaltUnwind{};
}

const char* ExceptionText() {
  return exceptionText;
}

bool ProgramRunning() {
  return running;
}

int RunProgram(void (*mainBlock)()) {
  running = true;
  ExitCode = 0;
  ErrorAddr = {};
  exceptionText[0] = 0;
  try {
    mainBlock();
  } catch (HaltUnwind&) {
  } catch (const std::exception& e) {
    TakeException(e.what());
  } catch (HardExitUnwind&) {
    ExitProc = nullptr;
    ErrorAddr = {};
    running = false;
    return ExitCode & 0xFF;
  }
  // The chain: a Halt inside an exit procedure only changes the exit code.
  for (int guard = 0; ExitProc && guard < 1000; ++guard) {
    ExitProcedure p = ExitProc;
    ExitProc = nullptr;
    pc::EnableInterrupts();
    try {
      p();
    } catch (HaltUnwind&) {
    } catch (const std::exception& e) {
      // The procedures after it still run; the first error stays the one reported.
      if (ErrorAddr.IsNil()) TakeException(e.what());
    } catch (HardExitUnwind&) {
      ExitProc = nullptr;
      ErrorAddr = {};
    }
  }
  if (!ErrorAddr.IsNil()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Runtime error %d at %04X:%04X.\r\n", ExitCode & 0xFF,
                  ErrorAddr.seg, ErrorAddr.ofs);
    writer(buf);
  }
  running = false;
  return ExitCode & 0xFF;
}

}  // namespace rt
