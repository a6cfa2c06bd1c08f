// The BBS's files as the BBS may leave them: a drop file, a configuration, CONFER.CFG and
// BBS.DAT of any length and content, loaded as start-up loads them and then used by the
// macros and the conference lookup.
#include <algorithm>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/conference.h"
#include "kit/output/macros.h"
#include "kit/session/door_session.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

void LoadAndUse() {
  velkan::LoadDropFile();
  velkan::LoadBbsConfig();
  velkan::session.localMode = true;  // start-up would open the caller's port here
  velkan::LookUpConference(uint8_t(velkan::dropFile.lastConference));
  for (const char* name : velkan::macroTokenNames) {
    rt::CountedString token("@" + std::string(name));
    velkan::ExpandMacros(token);
  }
}

}  // namespace

// Input: four parts, each led by a 16-bit little-endian length (the last takes the rest).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartMachine();
  velkan::dropFile = velkan::DropFileRecord{};
  velkan::bbsConfig = velkan::BbsConfigRecord{};
  velkan::conferenceRecord = velkan::ConferenceRecord{};
  static const char* const names[4] = {"PCEDOOR.DA1", "EXPRESS.CF1", "CONFER.CFG", "BBS.DAT"};
  for (int i = 0; i < 4; ++i) {
    size_t n = size;
    if (i < 3 && size >= 2) {
      n = std::min<size_t>(size - 2, data[0] | size_t(data[1]) << 8);
      data += 2;
      size -= 2;
    } else if (i < 3) {
      n = 0;
    }
    fuzz::WriteFile(names[i], data, n);
    data += n;
    size -= n;
  }
  velkan::session.nodeNumber = 1;
  velkan::session.bbsDirectory = rt::CountedString("C:" + fuzz::Folder() + "\\");
  fuzz::RunAsProgram(LoadAndUse);
  return 0;
}
