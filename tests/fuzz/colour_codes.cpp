// Pipe codes and @X codes in any text, with and without colour strings from the BBS.
#include "kit/output/colour_codes.h"

#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartMachine();
  velkan::ResetBbsColourStrings();
  if (size > 0 && (data[0] & 1)) {
    // The first bytes become the BBS's four colour strings.
    size_t n = size > 40 ? 10 : size / 4;
    for (int i = 0; i < 4; ++i) velkan::SetBbsColourString(i + 1, fuzz::Text(data + i * n, n));
    data += 4 * n;
    size -= 4 * n;
  }
  rt::CountedString pipes = fuzz::Text(data, size);
  velkan::TranslatePipeCodes(pipes);
  rt::CountedString atx = fuzz::Text(data, size);
  velkan::TranslateAtXCodes(atx);
  velkan::TranslateAtXCodes(pipes);
  if (size > 0) {
    velkan::AnsiForegroundCode(data[0]);
    velkan::AnsiBackgroundCode(data[size - 1]);
  }
  return 0;
}
