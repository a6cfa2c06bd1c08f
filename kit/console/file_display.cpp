#include "kit/console/file_display.h"

#include <cstdint>

#include "comm/port_services.h"
#include "kit/bbsfiles/bbs_files.h"
#include "kit/output/kit_texts.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/key_input.h"
#include "kit/session/node_report.h"
#include "kit/util/shared_text_file.h"
#include "rt/files.h"

namespace velkan {

namespace {

constexpr uint8_t kMaxName = 79;

bool OpenShared(SharedTextFile& f, const rt::CountedString& path) {
  AssignSharedText(f, path, true, true);
  bool checking = rt::IoChecking;
  rt::IoChecking = false;
  bool opened = false;
  for (int attempt = 0; attempt < displayFileOpenAttempts && !opened; ++attempt) {
    rt::ResetText(f);
    opened = rt::IOResult() == 0;
  }
  rt::IoChecking = checking;
  return opened;
}

// The line ends at CR, Ctrl-Z or the end of the data. A lone LF is text: an empty line
// goes out as its own CR and LF and does not count toward the page.
bool LineEndsHere(SharedTextFile& f) {
  if (rt::EofText(f)) return true;  // also true at Ctrl-Z
  return f.buffer[f.bufPos] == '\r';
}

// True when the caller wants no more of the file.
bool MorePrompt() {
  DoorSaveCursor();
  DoorWrite(KitText(KitTextId::kMorePrompt));
  uint8_t key;
  {
    ActivityScope activity(pc::NodeActivity::kMorePrompt);
    key = DoorReadKey();
  }
  if (key == 'N' || key == 'n') {
    DoorNewLine();
    return true;
  }
  DoorRestoreCursor();
  return false;
}

void ShowOneFile(const rt::CountedString& path, bool withMore) {
  SharedTextFile f;
  if (!OpenShared(f, path)) return;
  uint8_t lines = 0;
  uint16_t pageLimit = uint16_t(dropFile.pageLength - 1);  // 0 gives no prompts at all
  rt::CountedString one(' ');  // the text of each write: one character, set anew each time
  for (;;) {
    if (rt::EofText(f) || CarrierLost()) {
      rt::CloseText(f);
      return;
    }
    one[0] = rt::ReadChar(f);
    DoorWrite(one);
    if (LineEndsHere(f)) {
      rt::CountedString rest;
      rt::ReadLine(f, rest);  // only the line end is left: skips CR LF
      DoorNewLine();
      ++lines;
      if (lines >= pageLimit && withMore) {
        if (MorePrompt()) {
          rt::CloseText(f);
          FlushCallerIo();
          return;
        }
        lines = 0;
      }
    }
  }
}

}  // namespace

void ShowDisplayFile(const rt::CountedString& name, bool withMore) {
  rt::CountedString base = name;
  if (base.Length() > kMaxName) base.SetLength(kMaxName);
  rt::CountedString ans = base + ".ANS";
  rt::CountedString asc = base + ".ASC";
  if (FileExists(base))
    ShowOneFile(base, withMore);
  else if (session.ansiEnabled && FileExists(ans))
    ShowOneFile(ans, withMore);
  else if (FileExists(asc))
    ShowOneFile(asc, withMore);
}

void FlushCallerIo() {
  if (!session.localMode) FlushOutput(session.callerPort);
  FlushKeyboardBuffer();
  if (!session.localMode) FlushInput(session.callerPort);
}

}  // namespace velkan
