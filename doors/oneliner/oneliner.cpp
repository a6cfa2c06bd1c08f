// Oneliner: the board's wall of one-line messages. It shows the last lines of
// ONELINER.DAT in the current folder and who else is on, and lets the caller add one.
// Built on the kit's public headers alone, as any door of a sysop's own would be.
#include "velkan/velkan.h"

namespace velkan {
namespace {

constexpr char kWallFile[] = "ONELINER.DAT";
constexpr int kShownLines = 10;
constexpr uint8_t kLineLength = 60;
// One entry a line: the caller's name, a TAB, the text. No name has a TAB, and the line
// input takes none, so the first one always divides them.
constexpr uint8_t kTab = 9;
// The wall's end is read: enough for its last lines however long the file grows.
constexpr int32_t kTailBytes = 8192;

struct WallLine {
  rt::CountedString name;
  rt::CountedString text;
};

WallLine wall[kShownLines];
int wallCount = 0;
bool viewOnly = false;

const char* const kHelp[] = {
    "",
    " Oneliner's own arguments:",
    " view  Show the wall and who is on, and add nothing",
};

bool TakeArgument(const rt::CountedString& argument) {
  if (UpperText(argument) == rt::CountedString("VIEW")) {
    viewOnly = true;
    return true;
  }
  return false;
}

void AddWallLine(const uint8_t* line, int n) {
  if (n == 0) return;
  WallLine entry;
  int tab = 0;
  while (tab < n && line[tab] != kTab) ++tab;
  if (tab < n) {
    entry.name.Append(line, size_t(tab));
    entry.text.Append(line + tab + 1, size_t(n - tab - 1));
  } else {
    entry.text.Append(line, size_t(n));
  }
  if (wallCount == kShownLines) {
    for (int i = 1; i < kShownLines; ++i) wall[i - 1] = wall[i];
    --wallCount;
  }
  wall[wallCount++] = entry;
}

// The file's last lines; a wall not there yet is empty. Read denying no one, so a
// reader never keeps a writer out. False when it could not be read.
bool ReadWall() {
  static uint8_t tail[kTailBytes];
  wallCount = 0;
  bool wasChecking = rt::IoChecking;
  uint8_t mode = rt::FileMode;
  rt::IoChecking = false;
  rt::IOResult();
  rt::FileRec f;
  rt::Assign(f, kWallFile);
  rt::FileMode = 0x40;  // read, deny none
  uint16_t result = 0;
  for (int attempt = 0; attempt < 21; ++attempt) {
    rt::Reset(f, 1);
    result = rt::IOResult();
    if (result != 5 && result != 0x20) break;
  }
  rt::FileMode = mode;
  if (result != 0) {
    rt::IoChecking = wasChecking;
    return result == 2;
  }
  int32_t size = rt::FileSize(f);
  int32_t start = size > kTailBytes ? size - kTailBytes : 0;
  rt::Seek(f, start);
  uint16_t got = rt::BlockRead(f, tail, uint16_t(size - start));
  result = rt::IOResult();
  rt::Close(f);
  rt::IOResult();
  rt::IoChecking = wasChecking;
  if (result != 0) return false;
  int i = 0;
  // A cut first line is not an entry.
  if (start > 0)
    while (i < got && tail[i++] != '\n') {
    }
  int lineStart = i;
  for (; i < got; ++i) {
    if (tail[i] != '\n') continue;
    int end = i > lineStart && tail[i - 1] == '\r' ? i - 1 : i;
    AddWallLine(tail + lineStart, end - lineStart);
    lineStart = i + 1;
  }
  AddWallLine(tail + lineStart, got - lineStart);
  return true;
}

void ShowWall() {
  DoorClearScreen();
  DoorWriteLn("|11 The wall |03--------------------------------------------------------------");
  DoorNewLine();
  if (!ReadWall()) {
    DoorWriteLn("|12 The wall cannot be read just now.");
  } else if (wallCount == 0) {
    DoorWriteLn("|07 Nothing on the wall yet: be the first.");
  } else {
    for (int i = 0; i < wallCount; ++i) {
      DoorWrite("|14 ");
      DoorWriteVerbatim(PadText(wall[i].name, 20, ' '));
      DoorWrite(" |15");
      DoorWriteVerbatim(wall[i].text);
      DoorNewLine();
    }
  }
  DoorNewLine();
}

void ShowOthers() {
  NodeOnline nodes[maxNodesOnline];
  uint8_t n = WhoIsOn(nodes, maxNodesOnline);
  if (n == 0) {
    DoorWriteLn("|08 Nobody else is on the board.");
    DoorNewLine();
    return;
  }
  DoorWriteLn("|03 Also on the board:");
  for (uint8_t i = 0; i < n; ++i) {
    DoorWrite(rt::CountedString("|11  Node ") + NumberText(nodes[i].node, 0) + ": |14");
    DoorWriteVerbatim(nodes[i].caller.Empty() ? rt::CountedString("(starting)") : nodes[i].caller);
    DoorWrite("|07, ");
    DoorWriteVerbatim(nodes[i].activity);
    if (!nodes[i].since.Empty()) DoorWriteVerbatim(rt::CountedString(" since ") + nodes[i].since);
    DoorNewLine();
  }
  DoorNewLine();
}

rt::CountedString Trimmed(const rt::CountedString& s) {
  int first = 1, last = s.Length();
  while (first <= last && s.At(first) == ' ') ++first;
  while (last >= first && s.At(last) == ' ') --last;
  return rt::Copy(s, first, last - first + 1);
}

bool OnTheWall(const rt::CountedString& text) {
  rt::CountedString wanted = UpperText(text);
  for (int i = 0; i < wallCount; ++i)
    if (UpperText(Trimmed(wall[i].text)) == wanted) return true;
  return false;
}

rt::CountedString CallerName() {
  rt::CountedString name = FieldText(dropFile.userName);
  if (name.Empty()) name = FieldText(bbsConfig.sysopName);
  if (name.Empty()) name = "Sysop";
  return name;
}

// Asks for a line and adds it; what became of it, for under the wall shown again.
rt::CountedString AddLine() {
  if (!DoorAskYesNo("|07 Add a line to the wall? [Y/n] ", true)) return "";
  DoorWrite("|07 Your line: |15");
  rt::CountedString text = Trimmed(DoorReadLine(kLineLength));
  if (text.Empty()) return "|12 An empty line adds nothing to the wall.";
  ReadWall();
  if (OnTheWall(text)) return "|12 That line is on the wall already.";
  rt::CountedString entry = CallerName();
  entry += char(kTab);
  entry += text;
  uint16_t result = DoorAppendLineLocked(kWallFile, entry);
  if (result == lockBusyError)
    return "|12 The wall stayed busy; your line was not added. Try again later.";
  if (result != 0)
    return rt::CountedString("|12 The wall could not be written (DOS error ") +
           NumberText(result, 0) + ").";
  return "|10 Your line is on the wall.";
}

void OnelinerMain() {
  StartKitModules();
  SetDoorArguments(TakeArgument, kHelp, sizeof kHelp / sizeof kHelp[0]);
  StartSession();
  session.statusBanner = rt::CountedString(" ") +
                         CentreText("Oneliner ^v1.0^: the board's wall, a Velkan door", 84, ' ');
  ShowStatusPage(9);
  ShowWall();
  ShowOthers();
  if (!viewOnly) {
    rt::CountedString outcome = AddLine();
    ShowWall();
    if (!outcome.Empty()) {
      DoorWriteLn(outcome);
      DoorNewLine();
    }
  }
  DoorWrite("|07 Press any key");
  DoorGetKey();
  DoorNewLine();
  ReportEnd(pc::NodeEnd::kCallerKey);
  rt::Halt(0);
}

}  // namespace
}  // namespace velkan

int main(int argc, char** argv) {
  host::PointAtHelp(argc, argv,
                    "oneliner: 'oneliner -?' shows the switches; 'man oneliner' explains them");
  return host::BootAndRun(argc, argv, velkan::OnelinerMain);
}
