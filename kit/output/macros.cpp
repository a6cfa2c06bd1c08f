/*
 * Replaces @NAME@ fields in a text with values from sources such as the drop file record, the
 * board's configuration, the conference record and BBS.DAT. ExpandMacros finds the first "@",
 * collects up to the next one, turns the name into an index and the index into a value, then
 * rebuilds the text and searches again. MacroTokenLength uses the same name search but only
 * measures, which lets a caller split a text without cutting a token or fetching a value. The name
 * list and the Token enum are joined by position alone.
 */
#include "kit/output/macros.h"

#include <cstring>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/conference.h"
#include "kit/bbsfiles/records.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/session_exit.h"
#include "kit/util/shared_text_file.h"
#include "kit/util/text_helpers.h"
#include "rt/files.h"

namespace velkan {

const char* const macroTokenNames[macroTokenCount] = {
    "USERNAME@",    "LOCATION@",   "BOARDNAME@",  "SYSOP@",    "BBSLOCATION@", "KITVERSION@",
    "SECLEVELS@",   "PHONENR@",    "LASTTIME@",   "LASTDATE@", "LASTCONF@",    "MPOSTED@",
    "MRECIVED@",    "UPS@",        "DOWNS@",      "RATIO@",    "RATIOTYPE@",   "COMPUTERTYPE@",
    "TIMEDAY@",     "TOPUPCPS@",   "TOPDOWNCPS@", "DOWNBDAY@", "UPK@",         "DOWNK@",
    "CONFNAME@",    "CALLS@",      "TIMELEFT@",   "DATE@",     "TIME@",        "NODENR@",
    "TOTALSCALLS@", "TODAYCALLS@", "BAUD@",       "MOREOFF@",  "MOREON@",      "CLS@",
};

namespace {

// FindToken's index is cast to this type, so the order must be that of macroTokenNames; a new
// token goes at the same place in both lists, and macroTokenCount grows with them.
enum Token {
  tUserName,
  tLocation,
  tBoardName,
  tSysop,
  tBbsLocation,
  tKitVersion,
  tSecLevels,
  tPhoneNr,
  tLastTime,
  tLastDate,
  tLastConf,
  tMPosted,
  tMRecived,
  tUps,
  tDowns,
  tRatio,
  tRatioType,
  tComputerType,
  tTimeDay,
  tTopUpCps,
  tTopDownCps,
  tDownBDay,
  tUpK,
  tDownK,
  tConfName,
  tCalls,
  tTimeLeft,
  tDate,
  tTime,
  tNodeNr,
  tTotalsCalls,
  tTodayCalls,
  tBaud,
  tMoreOff,
  tMoreOn,
  tCls,
};

// How many characters after the opening "@" are searched for the closing one, which is counted
// too; the longest name, COMPUTERTYPE@, takes 13.
constexpr int kMaxTokenLength = 21;
constexpr uint8_t kEsc = 0x1B;
constexpr int kBbsDatAttempts = 21;
constexpr uint16_t kComputerTypeOffset = 1232;
constexpr uint16_t kComputerTypeSlot = 16;
constexpr uint8_t kComputerTypeRoom = 15;

rt::CountedString Number(int32_t v) {
  return NumberText(v, 0);
}

// Record 0 of BBS.DAT, read anew each time. False when it cannot be opened; a read or
// close error after the open is a runtime error.
bool ReadBbsStats(uint8_t (&record)[bbsStatsMacroReadSize]) {
  rt::FileRec f;
  // Read while every other node may be reading or the BBS writing it: keep no one out.
  uint8_t mode = rt::FileMode;
  SetReadOnlyShareMode();
  rt::Assign(f, session.bbsDirectory + rt::CountedString("BBS.DAT"));
  bool checking = rt::IoChecking;
  // With checking off, a failed Reset leaves its code for IOResult, so the loop can try again, up
  // to 21 times in a row without a pause.
  rt::IoChecking = false;
  uint16_t result = 0;
  for (int attempt = 0; attempt < kBbsDatAttempts; ++attempt) {
    rt::Reset(f, bbsStatsMacroReadSize);
    result = rt::IOResult();
    if (result == 0) break;
  }
  rt::IoChecking = checking;
  // The mode is global, so it is put back whether or not the open worked, and later opens
  // elsewhere keep theirs.
  rt::FileMode = mode;
  if (result != 0) return false;
  bool was = rt::IoChecking;
  rt::IoChecking = true;
  rt::ReadRecord(f, record);
  rt::Close(f);
  rt::IoChecking = was;
  return true;
}

rt::CountedString BbsStatsValue(Token t) {
  uint8_t record[bbsStatsMacroReadSize] = {};
  if (!ReadBbsStats(record)) return "";
  BbsStatsRecord stats;
  // BbsStatsRecord must be no larger than bbsStatsMacroReadSize, or this would read past the
  // buffer.
  std::memcpy(&stats, record, sizeof stats);
  return t == tTotalsCalls ? Number(stats.totalCalls) : Number(stats.callsToday);
}

rt::CountedString RatioTypeText(uint16_t type) {
  switch (type) {
    case 0:
      return "files+bytes";
    case 1:
      return "files only";
    case 2:
      return "bytes only";
    case 3:
      return "disabled";
    default:
      return unknownRatioTypeText;
  }
}

// The slot as the configuration lays it out; a slot reaching past the record's end
// names nothing.
rt::CountedString ComputerTypeText(uint16_t type) {
  // Type 2 starts at 1232 + 2 * 16 = 1264. The sum is 32 bits wide because a large type times 16
  // does not fit in 16 bits.
  uint32_t at = kComputerTypeOffset + uint32_t(type) * kComputerTypeSlot;
  if (at + kComputerTypeSlot > bbsConfigRecordSize) return "";
  const uint8_t* slot = reinterpret_cast<const uint8_t*>(&bbsConfig) + at;
  return FieldText(slot, kComputerTypeRoom);
}

rt::CountedString TokenValue(Token t, bool* clearLater) {
  const DropFileRecord& d = dropFile;
  const BbsConfigRecord& c = bbsConfig;
  switch (t) {
    case tUserName:
      return FieldText(d.userName);
    case tLocation:
      return FieldText(d.userLocation);
    case tBoardName:
      return FieldText(c.boardName);
    case tSysop:
      return FieldText(c.sysopName);
    case tBbsLocation:
      return FieldText(c.bbsLocation);
    case tKitVersion:
      return kitVersion;
    case tSecLevels:
      return Number(d.securityLevel);
    case tPhoneNr:
      return FieldText(d.phoneNumber);
    case tLastTime:
      return FieldText(d.lastCallTime);
    case tLastDate:
      return FieldText(d.lastCallDate);
    case tLastConf:
      return Number(d.lastConference);
    case tMPosted:
      return Number(d.messagesPosted);
    case tMRecived:
      return Number(d.messagesReceived);
    case tUps:
      return Number(d.uploadCount);
    case tDowns:
      return Number(d.downloadCount);
    case tRatio:
      return Number(d.transferRatio);
    case tRatioType:
      return RatioTypeText(d.ratioType);
    case tComputerType:
      return ComputerTypeText(d.computerType);
    case tTimeDay:
      return Number(d.timePerDay);
    case tTopUpCps:
      return Number(d.topUploadCps);
    case tTopDownCps:
      return Number(d.topDownloadCps);
    case tDownBDay:
      return Number(d.downloadBytesPerDay);
    case tUpK:
      return Number(d.uploadBytes);
    case tDownK:
      return Number(d.downloadBytes);
    case tConfName:
      // The lookup must run first: the name is read from the shared conferenceRecord, not from a
      // result.
      LookUpConference(d.conferenceNumber);
      return FieldText(conferenceRecord.conferenceName);
    case tCalls:
      return Number(d.callCount);
    case tTimeLeft:
      return Number(d.timeLeftMinutes);
    case tDate:
      return DateText('M');
    case tTime:
      return TimeText('E');
    case tNodeNr:
      return Number(d.nodeNumberField);
    case tTotalsCalls:
    case tTodayCalls:
      return BbsStatsValue(t);
    case tBaud:
      return session.localMode ? rt::CountedString("Local") : Number(d.connectBaud);
    case tMoreOff:
    case tMoreOn:
      return "";
    case tCls:
      // The flag lets the output pipeline discard an expansion that was cut and redo it in pieces
      // without clearing the screen twice.
      if (clearLater)
        *clearLater = true;
      else
        DoorClearScreen();
      return "";
  }
  return "";
}

int FindToken(const rt::CountedString& collected) {
  // Names match in either case, and whole with the closing "@", so TIME@ is not taken for
  // TIMELEFT@.
  rt::CountedString upper = UpperText(collected);
  for (int i = 0; i < macroTokenCount; ++i)
    if (upper == rt::CountedString(macroTokenNames[i])) return i;
  return -1;
}

}  // namespace

int MacroTokenLength(const uint8_t* p, int left) {
  if (left < 2 || p[0] != '@') return 0;
  if (left >= 8 && std::memcmp(p, "@CLREOL@", 8) == 0) return 8;
  rt::CountedString collected;
  for (int i = 1; i < left && collected.Length() < kMaxTokenLength; ++i) {
    collected += char(p[i]);
    // For "@TIME@" collected is "TIME@", five characters, and the opening "@" makes 6.
    if (p[i] == '@') return FindToken(collected) >= 0 ? 1 + collected.Length() : 0;
  }
  return 0;
}

bool ExpandMacros(rt::CountedString& text, bool* clearLater) {
  int clearEol = rt::Pos("@CLREOL@", text);
  if (clearEol > 0) {
    // Eight characters go and four come in, so this step cannot overflow the text. Only the first
    // @CLREOL@, written in capitals, is replaced.
    rt::Delete(text, clearEol, 8);
    rt::CountedString seq;
    seq.Append(kEsc).Append(uint8_t('[')).Append(uint8_t('0')).Append(uint8_t('K'));
    rt::Insert(seq, text, clearEol);
  }
  // Where the last value ended (0-based): an "@" inside a value is the caller's or the
  // board's data, never a token to expand again, or a name "@USERNAME@" would be
  // expanded without end.
  int valueEnd = 0;
  bool cut = false;
  for (;;) {
    int r = rt::PosChar('@', text);  // 1-based
    if (r == 0) return cut;
    if (r <= valueEnd) return cut;
    rt::CountedString collected;
    bool closed = false;
    // r is 1-based and text[i] 0-based, so i = r starts just after the opening "@".
    for (int i = r; i < text.Length() && collected.Length() < kMaxTokenLength; ++i) {
      collected += char(text[i]);
      if (text[i] == '@') {
        closed = true;
        break;
      }
    }
    if (!closed) return cut;
    int token = FindToken(collected);
    // An unknown name ends the pass: later tokens in the text stay as they are.
    if (token < 0) return cut;
    rt::CountedString value = TokenValue(Token(token), clearLater);
    rt::CountedString result = rt::Copy(text, 1, r - 1);
    result += value;
    valueEnd = result.Length();
    // In "Hi @TIME@!" r is 4 and collected has 5 characters, so rest is 10 - 9 = 1, the "!".
    int rest = text.Length() - (r + collected.Length());
    // Worked out from the lengths, since a result past 255 would already have lost its end.
    if (r - 1 + value.Length() + rest > 255) cut = true;
    result += rt::Copy(text, r + 1 + collected.Length(), 255);
    text = result;
  }
}

}  // namespace velkan
