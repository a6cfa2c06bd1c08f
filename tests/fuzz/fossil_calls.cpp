// Any sequence of INT 14h calls a program can make to the resident FOSSIL driver, with
// a caller's bytes arriving and the carrier coming and going between them.
#include <memory>
#include <vector>

#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/fossil.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

std::unique_ptr<pc::ScriptedLine> line;

// A fresh caller for every input, behind COM1, with the FOSSIL installed anew over it.
void NewLine() {
  auto next = std::make_unique<pc::ScriptedLine>();
  pc::AttachComPort(1, pc::UartModel::u16550a, 0x3F8, 4, next.get());
  line = std::move(next);
  pc::InstallFossil();
}

}  // namespace

// Input: records of 9 bytes: AH, AL, BX, CX, DX (DX's low bit only, so a port that exists
// is found as often as one that does not), DI, and a control byte: bit 0 the carrier,
// bits 1..7 how many of the record's bytes arrive from the caller first. A receive that
// waits is only asked for with a byte on its way (a FOSSIL waits as long as the carrier
// holds), and the output flush, which waits for the line at its speed, and the keyboard
// read, which waits for a key no one types, are left out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartFreshMachine();
  NewLine();
  constexpr uint16_t kBufferSegment = 0x7000;  // for the block functions
  int calls = 0;
  for (size_t at = 0; at + 9 <= size && calls < 64; at += 9, ++calls) {
    const uint8_t* r = data + at;
    bool carrier = r[8] & 1;
    size_t arriving = (r[8] >> 1) % 9;
    if (r[0] == 0x08 || r[0] == 0x0E) continue;
    if (r[0] == 0x02 && carrier && arriving == 0) arriving = 1;
    line->SetDcd(carrier);
    if (arriving > 0) line->QueueRx(std::vector<uint8_t>(r, r + arriving));
    pc::Registers regs;
    regs.ah = r[0];
    regs.al = r[1];
    regs.bx = uint16_t(r[2] | r[3] << 8);
    regs.cx = uint16_t((r[4] | r[5] << 8) & 0x0FFF);
    regs.dx = uint16_t(r[6] & 1);
    regs.es = kBufferSegment;
    regs.di = uint16_t(r[7]);
    pc::Intr(0x14, regs);
    pc::Service();
  }
  return 0;
}
