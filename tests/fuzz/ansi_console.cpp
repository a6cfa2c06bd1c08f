// The local screen's ANSI interpreter: any byte stream, fed in pieces.
#include "kit/console/ansi_console.h"

#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartMachine();
  velkan::ResetAnsiParser();
  // Pieces of up to 255 bytes, so a sequence may be cut between two writes.
  while (size > 0) {
    size_t n = 1 + data[0] % 255;
    if (n > size) n = size;
    velkan::AnsiConsoleWrite(fuzz::Text(data, n));
    data += n;
    size -= n;
  }
  velkan::ResetAnsiParser();
  return 0;
}
