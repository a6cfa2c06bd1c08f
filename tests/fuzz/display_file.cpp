// A display file of any content shown with the More prompt, the keys answering it taken
// from the input.
#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/file_display.h"
#include "kit/session/door_session.h"
#include "pc/keyboard.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

void Show() {
  velkan::ShowDisplayFile(rt::CountedString("SCREEN"), true);
}

}  // namespace

// Input: a page length, up to 8 keys for the More prompts, then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartMachine();
  velkan::dropFile = velkan::DropFileRecord{};
  if (size < 9) return 0;
  velkan::dropFile.pageLength = data[0];
  velkan::session.ansiEnabled = data[0] & 0x80;
  for (int i = 1; i < 9; ++i) pc::PushKey(data[i], 0);
  fuzz::WriteFile("SCREEN", data + 9, size - 9);
  fuzz::RunAsProgram(Show);
  return 0;
}
