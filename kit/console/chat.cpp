#include "kit/console/chat.h"

#include "kit/bbsfiles/bbs_files.h"
#include "kit/console/ansi_console.h"
#include "kit/console/file_display.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/key_input.h"

namespace velkan {

namespace {
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kCr = 0x0D;
}  // namespace

uint8_t RunChat() {
  rt::CountedString dir = FieldText(bbsConfig.displayFileDir);
  ShowDisplayFile(dir + "CHATSTART", false);
  uint8_t key = 0;
  do {
    // A key wait's flush would keep only the first of letters typed or pasted at once.
    key = ReadKeyKeepingTypeAhead();
    if (key == kBs) DoorWrite("\x1b[1D ");
    if (key == kCr) DoorNewLine();
    rt::CountedString colour =
        FieldText(session.lastKeyRemote ? bbsConfig.callerChatColour : bbsConfig.sysopChatColour);
    DoorWrite(colour + rt::CountedString(char(key)));
  } while (key != kEsc);
  // The echoed ESC would leave the local interpreter waiting for the rest of a
  // sequence, and CHATEND's first character would be taken for it.
  ResetAnsiParser();
  ShowDisplayFile(dir + "CHATEND", false);
  return key;
}

}  // namespace velkan
