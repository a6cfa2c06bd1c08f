// Tarnelix: the board's top uploader and top downloader, as one colour screen.
#include "velkan/velkan.h"

namespace velkan {
namespace {

// The status bar's credit line: the "^" pairs show the version and the author's
// handle in the bar's highlight colour.
constexpr char kBanner[] = "Tarnelix ^v1.o^: top transfers for PC-Express by ^Vlkn^    ";
// The count leaves out the terminating NUL, so changing the banner's length stops the build until
// this number is changed too.
static_assert(sizeof kBanner - 1 == 59);

// Keep the size equal to the number of rows: with a row removed and the 13 left, the last entry
// would be null and still go to DoorWriteLn.
const char* const kLogo[13] = {
    "@X03   _____     __     ____    _   _   _____   _       _  __  __   ",
    "@X03  |_   _|   /  \\   |  _ \\  | \\ | | |  ___| | |     | | \\ \\/ /   ",
    "@X05    | |    / /\\ \\  | |_/ / |  \\| | | |__   | |     | |  \\  /    ",
    "@X05    | |   / ____ \\ |  _  \\ | |\\  | | |___  | |___  | |  /  \\    ",
    "@X01    |_|   /_/  \\_\\ |_| \\_\\ |_| \\_| |_____| |_____| |_| /_/\\_\\   ",
    "@X01  :______________________  @X05transfers@X01  _______________________:  ",
    "@X01                             :    :@X03  ___/\\___   ___/\\___   __   ",
    "@X01                             :    :@X03 /___||___\\ /___||___\\ /_/   ",
    "@X01                             :    :@X05  |:| |:|  _ |:| |:|  _|:|   ",
    "@X01                             :    :@X05 _|:|_|:|_|_||:|_|:|_|_|:|_  ",
    "@X01                             :    : |_________@X08vlkn@X01________|     ",
    "@X01                             :    :  \\_________/  @X05tarnelix v1.o",
    "@X01                             +    + ",
};

uint8_t lastKey = 0;

void SetBanner() {
  // The width of 84 counts the four "^" marks; without them 80 characters remain, besides the
  // blank in front.
  session.statusBanner = rt::CountedString(" ") + CentreText(kBanner, 84, ' ');
}

void ShowTopTransfers() {
  rt::FileRec bbsDat;
  BbsStatsRecord stats{};
  // Every node on the board reads it at the same moment, and the BBS keeps it up to
  // date: read-only and denying no one, so no node's report keeps another's out.
  uint8_t mode = rt::FileMode;
  // This changes the global rt::FileMode, hence the copy taken above and put back once the open is
  // done.
  SetReadOnlyShareMode();
  OpenRecordsWithRetries(bbsDat, "BBS.DAT", sizeof(BbsStatsRecord));
  rt::FileMode = mode;
  // Kept now, because the screen is set up before the result is acted on.
  uint16_t result = session.lastIoResult;
  SetBanner();
  ShowStatusPage(9);
  DoorSetBackground(0);
  DoorSetForeground(8);
  DoorClearScreen();
  bool wasChecking = rt::IoChecking;
  // With checking off, a failed read leaves its code for IOResult, so the caller's setting can be
  // restored before the error is raised.
  rt::IoChecking = false;
  // A failed open skips the read and keeps its own code: a result of 2 goes unchanged to
  // RunError(2) below.
  if (result == 0) {
    rt::ReadRecord(bbsDat, &stats);
    result = rt::IOResult();
  }
  rt::IoChecking = wasChecking;
  if (result != 0) rt::RunError(uint8_t(result));

  for (const char* line : kLogo) DoorWriteLn(line);
  DoorWriteLn("");

  DoorWrite("@X03            The top uploader is: @X05");
  DoorWrite(FieldText(stats.topUploaderName));
  DoorWrite(rt::CountedString("@X03 with his @X05") + NumberText(stats.topUploaderCps, 0));
  DoorWrite(" @X03cps speed.");
  DoorWriteLn("");

  DoorWrite("@X03            The top downloader is: @X05");
  DoorWrite(FieldText(stats.topDownloaderName));
  DoorWrite(rt::CountedString("@X03 with his @X05") + NumberText(stats.topDownloaderCps, 0));
  DoorWrite("@X03 cps speed.");
  DoorWriteLn("");
  DoorWriteLn("");

  rt::IoChecking = false;
  rt::Close(bbsDat);
  result = rt::IOResult();
  rt::IoChecking = wasChecking;
  if (result != 0) rt::RunError(uint8_t(result));

  DoorWriteLn("@X03 Press any key to quit to @X05pc/x@X03! ");
  lastKey = DoorReadKey();
}

void TarnelixMain() {
  StartKitModules();
  StartSession();
  SetBanner();
  ShowStatusPage(9);
  DoorClearScreen();
  DoorNewLine();
  ShowDisplayFile("DEMO", false);
  DoorNewLine();
  // Set only after DEMO, which is therefore shown under the setting the session started with.
  session.ansiEnabled = true;
  ShowTopTransfers();
  // Must come before Halt, since BootAndRun reads the end reason once the program is over.
  ReportEnd(pc::NodeEnd::kCallerKey);
  rt::Halt(0);
}

}  // namespace
}  // namespace velkan

int main(int argc, char** argv) {
  // Only prints the hint to standard error for --help or -h; the door then boots with the same
  // arguments.
  host::PointAtHelp(argc, argv,
                    "tarnelix: 'tarnelix -?' shows the switches; 'man tarnelix' explains them");
  // Gives 255 without running TarnelixMain when the settings, node log, serial ports or program
  // load fail.
  return host::BootAndRun(argc, argv, velkan::TarnelixMain);
}
