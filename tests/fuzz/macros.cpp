// @MACRO@ fields in any text, with the caller's and the board's records filled from the
// input, so a value may itself look like a token.
#include "kit/output/macros.h"

#include <algorithm>
#include <cstring>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/session/door_session.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

rt::CountedString text;

void ExpandAll() {
  velkan::ExpandMacros(text);
  // Every token once, over the same records.
  for (const char* name : velkan::macroTokenNames) {
    rt::CountedString token("@" + std::string(name));
    velkan::ExpandMacros(token);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartMachine();
  static bool filesWritten = false;
  if (!filesWritten) {
    // The macros that read BBS.DAT and CONFER.CFG find them at the first try.
    static const uint8_t zeros[2048] = {};
    fuzz::WriteFile("BBS.DAT", zeros, sizeof zeros);
    fuzz::WriteFile("CONFER.CFG", zeros, sizeof zeros);
    filesWritten = true;
  }
  velkan::dropFile = velkan::DropFileRecord{};
  velkan::bbsConfig = velkan::BbsConfigRecord{};
  // The input is laid over the start of both records, then used as the text.
  std::memcpy(&velkan::dropFile, data, std::min(size, sizeof velkan::dropFile));
  std::memcpy(&velkan::bbsConfig, data, std::min(size, sizeof velkan::bbsConfig));
  velkan::session.dropFileLoaded = true;
  velkan::session.configLoaded = true;
  text = fuzz::Text(data, size);
  // A conference record beyond CONFER.CFG's end is a runtime error: the program ends.
  fuzz::RunAsProgram(ExpandAll);
  return 0;
}
