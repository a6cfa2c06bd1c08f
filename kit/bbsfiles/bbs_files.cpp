#include "kit/bbsfiles/bbs_files.h"

#include "kit/session/door_session.h"
#include "kit/session/node_report.h"
#include "kit/util/shared_text_file.h"
#include "kit/util/text_helpers.h"
#include "pc/cpu.h"
#include "pc/node_status.h"
#include "rt/dos_unit.h"

namespace velkan {

DropFileRecord dropFile{};
BbsConfigRecord bbsConfig{};
rt::FileRec dropFileHandle;
rt::FileRec bbsConfigHandle;
bool dropFileReadWhole = false;
bool bbsConfigReadWhole = false;
rt::CountedString recordsFault;
uint8_t writeBackError = 0;
rt::CountedString writeBackFault;

namespace {

rt::CountedString NodeFileName(const char* stem) {
  return session.bbsDirectory + rt::CountedString(stem) + NumberText(session.nodeNumber, 0);
}

ClockTime ClockNow() {
  ClockTime t;
  rt::GetTime(t.hour, t.minute, t.second, t.hundredths);
  return t;
}

// Reads record 0 and closes: a start-up read that goes wrong leaves what was read, as
// the BBS's own doors do. True when the whole record was there.
bool ReadQuietly(rt::FileRec& file, void* record) {
  bool checking = rt::IoChecking;
  rt::IoChecking = false;
  rt::ReadRecord(file, record);
  bool whole = rt::IOResult() == 0;
  rt::Close(file);
  rt::IOResult();
  rt::IoChecking = checking;
  return whole;
}

// The first write-back that failed is the one the end names.
void NoteWriteBackFault(const rt::CountedString& path, uint8_t code, const char* what) {
  if (writeBackError != 0) return;
  writeBackError = code;
  writeBackFault = path + ": " + what + " " + NumberText(code, 0);
}

// A failure is kept for the exit procedure to report: the rest of the way out (the
// other record, the caller's port, the screen) still runs.
void WriteBack(rt::FileRec& file, const void* record, const rt::CountedString& path) {
  bool checking = rt::IoChecking;
  rt::IoChecking = false;
  rt::Seek(file, 0);
  uint8_t error = uint8_t(rt::IOResult());
  if (error == 0) {
    rt::WriteRecord(file, record);
    error = uint8_t(rt::IOResult());
  }
  rt::Close(file);
  uint8_t closing = uint8_t(rt::IOResult());
  if (error == 0) error = closing;
  rt::IoChecking = checking;
  if (error != 0) NoteWriteBackFault(path, error, "I/O error");
}

}  // namespace

bool OpenRecordsWithRetries(rt::FileRec& file, const rt::CountedString& path, uint16_t recordSize) {
  rt::Assign(file, path);
  bool checking = rt::IoChecking;
  rt::IoChecking = false;
  session.openAttempts = 0;
  do {
    ++session.openAttempts;
    rt::Reset(file, recordSize);
    session.lastIoResult = uint8_t(rt::IOResult());
  } while (session.lastIoResult != 0 && session.openAttempts < maxOpenAttempts);
  rt::IoChecking = checking;
  return session.lastIoResult == 0;
}

bool OpenWithRetries(rt::FileRec& file, const rt::CountedString& path, uint16_t recordSize) {
  SetShareMode(true, false);
  return OpenRecordsWithRetries(file, path, recordSize);
}

rt::CountedString DropFilePath() {
  return NodeFileName("PCEDOOR.DA");
}
rt::CountedString BbsConfigPath() {
  return NodeFileName("EXPRESS.CF");
}

// Why a BBS file is not read, for the node's log: a connected caller's call would
// otherwise turn into a local run without a word.
void ReportNotRead(const char* what, const rt::CountedString& path, bool exists) {
  rt::CountedString why =
      exists ? rt::CountedString("DOS error ") + NumberText(session.lastIoResult, 0)
             : rt::CountedString("not found");
  rt::CountedString text = rt::CountedString("no ") + what + " at " + path + " (" + why + ")";
  // With a caller's line the start-up decides, and says it, once it knows the switches.
  if (pc::nodeStatus.callerLineCom != 0) {
    if (recordsFault.Empty()) recordsFault = text;
    return;
  }
  ReportEvent(text + ": local run");
}

void LoadDropFile() {
  rt::CountedString path = DropFilePath();
  if (!FileExists(path)) {
    ReportNotRead("drop file", path, false);
    return;
  }
  if (!OpenWithRetries(dropFileHandle, path, dropFileRecordSize)) {
    ReportNotRead("drop file", path, true);
    return;
  }
  dropFileReadWhole = ReadQuietly(dropFileHandle, &dropFile);
  session.ansiEnabled = FlagSet(dropFile.ansiGraphics);
  session.localMode = FlagSet(dropFile.localLogon);
  session.timeLimitMinutes = dropFile.timeLeftMinutes;
  session.timeLimitEnforced = true;
  session.callStartTime = ClockNow();
  session.dropFileLoaded = true;
}

void LoadBbsConfig() {
  rt::CountedString path = BbsConfigPath();
  if (!FileExists(path)) {
    ReportNotRead("configuration", path, false);
    return;
  }
  if (!OpenWithRetries(bbsConfigHandle, path, bbsConfigRecordSize)) {
    ReportNotRead("configuration", path, true);
    return;
  }
  bbsConfigReadWhole = ReadQuietly(bbsConfigHandle, &bbsConfig);
  session.configLoaded = true;
}

// A record read short is not written back: the zeros that filled it in memory would
// become a record the BBS never wrote, on top of whatever it meant the file to hold.
void WriteBackDropFile(int16_t minutesLeft) {
  if (!session.dropFileLoaded) return;
  if (!dropFileReadWhole) {
    if (session.timeLimitEnforced) dropFile.timeLeftMinutes = minutesLeft;
    return;
  }
  SetShareMode(false, false);
  bool opened = OpenRecordsWithRetries(dropFileHandle, DropFilePath(), dropFileRecordSize);
  if (session.timeLimitEnforced) dropFile.timeLeftMinutes = minutesLeft;
  if (opened)
    WriteBack(dropFileHandle, &dropFile, DropFilePath());
  else
    NoteWriteBackFault(DropFilePath(), session.lastIoResult, "not opened, DOS error");
}

void WriteBackBbsConfig() {
  if (!session.configLoaded || !bbsConfigReadWhole) return;
  SetShareMode(false, false);
  if (OpenRecordsWithRetries(bbsConfigHandle, BbsConfigPath(), bbsConfigRecordSize))
    WriteBack(bbsConfigHandle, &bbsConfig, BbsConfigPath());
  else
    NoteWriteBackFault(BbsConfigPath(), session.lastIoResult, "not opened, DOS error");
}

}  // namespace velkan
