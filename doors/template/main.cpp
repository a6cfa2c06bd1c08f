// A door to start from: it greets the caller by name, asks for a line, says it back and
// waits for a key. Rename it, keep the skeleton, and put your screens in DoorMain.
#include <velkan/velkan.h>

using namespace velkan;

namespace {

// A line typed by the caller, up to room characters, Backspace taking the last one back.
rt::CountedString ReadTypedLine(uint8_t room) {
  rt::CountedString text;
  for (;;) {
    uint8_t key = DoorReadKey();
    if (key == '\r') break;
    if ((key == '\b' || key == 0x7F) && !text.Empty()) {
      text.SetLength(text.Length() - 1);
      DoorWrite("\b \b");
    } else if (key >= ' ' && key < 0x7F && text.Length() < room) {
      text += char(key);
      DoorWrite(rt::CountedString(char(key)));
    }
  }
  DoorNewLine();
  return text;
}

void DoorMain() {
  StartKitModules();  // the kit's modules, in their one order
  StartSession();     // the switches, the drop file, the board, the caller's line
  DoorClearScreen();
  DoorWriteLn(rt::CountedString("|11Hello, |15") + FieldText(dropFile.userName) + "|11!|07");
  DoorNewLine();
  DoorWrite("Say something: ");
  rt::CountedString said = ReadTypedLine(60);
  DoorWriteLn(rt::CountedString("You said: ") + said);
  DoorNewLine();
  DoorWrite("Press any key");
  DoorReadKey();
  DoorNewLine();
  ReportEnd(pc::NodeEnd::kCallerKey);
  rt::Halt(0);  // the kit's exit chain writes the caller's record back
}

}  // namespace

int main(int argc, char** argv) {
  return host::BootAndRun(argc, argv, DoorMain);
}
