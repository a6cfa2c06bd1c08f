/*
 * Sends Hayes commands to the modem on a port and turns its answers into result codes. A command
 * is looked up by identifier, given its prefix, argument and terminator, and sent by SendAndAwait,
 * which then reads one answer if the state asks for it. The answer's first byte tells verbose from
 * numeric; the matching table gives a kind, and the kind becomes a code in LastPortError.
 * ModemState carries flags, command text and last answer between these steps, so their order
 * matters. InitHayesCommands has to run before states are created, since a state copies the table
 * addresses at creation.
 */
#include "comm/hayes.h"

#include <cstring>
#include <vector>

#include "comm/comm_utils.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"

namespace velkan {

namespace {

constexpr uint8_t kCr = 0x0D;

// flags combines the hayes bits: 0x07 on "A" asks for prefix, terminator and long wait, 0x03 for
// the first two, and 0x00 sends the text bare. A text may stand under two identifiers, as "S"
// does.
struct CommandEntry {
  uint8_t identifier;
  const char* text;
  uint8_t flags;
};

constexpr CommandEntry kCommands[] = {
    {1, "A", 0x07},  {2, "A/", 0x00}, {3, "C", 0x03},   {4, "D", 0x0F},   {5, "E", 0x03},
    {6, "F", 0x03},  {7, "H", 0x03},  {8, "M", 0x03},   {9, "O", 0x03},   {10, "Q", 0x03},
    {11, "S", 0x03}, {12, "S", 0x03}, {13, "P", 0x03},  {14, "V", 0x03},  {15, "X", 0x03},
    {16, "Z", 0x03}, {17, "T", 0x03}, {19, "&C", 0x03}, {20, "&D", 0x03}, {21, "+++", 0x00},
};

// Texts may share a kind: "NO DIAL" and "NO TONE" both give 6.
struct ResponseEntry {
  const char* text;
  uint8_t kind;
};

constexpr ResponseEntry kResponses[] = {
    {"CONNECT", 1}, {"NO CARRIER", 3}, {"ERROR", 4}, {"NO DIAL", 6}, {"NO TONE", 6},
    {"BUSY", 7},    {"NO ANSWER", 8},  {"VOICE", 9}, {"RING", 2},    {"OK", 0},
};

// For a connection, bit 0 of value marks error correction and bits 1 to 9 hold the speed as a
// single set bit.
struct CodeEntry {
  uint8_t code;
  uint16_t value;
  uint8_t kind;
};

// The last entry ends the search, which stops at a later entry whose code is 0.
constexpr CodeEntry kCodes[] = {
    {0, 0x0000, 0},  {1, 0x0002, 1},   {2, 0x0000, 2}, {3, 0x0000, 3}, {4, 0x0000, 4},
    {5, 0x0008, 1},  {6, 0x0000, 6},   {7, 0x0000, 7}, {8, 0x0000, 8}, {9, 0x0000, 99},
    {10, 0x0010, 1}, {255, 0x0000, 0}, {0, 0x0000, 0},
};

// The offsets are taken after the title, so the table searches never meet it.
void PutTitle(std::vector<uint8_t>& out, const char* title) {
  size_t n = std::strlen(title);
  out.push_back(uint8_t(n));
  out.insert(out.end(), title, title + n);
}

// The three tables as they lie in memory, each after its title; offsets[i] is where
// table i begins.
std::vector<uint8_t> TableImage(uint16_t offsets[3]) {
  std::vector<uint8_t> out;
  PutTitle(out, "hayes commands");
  offsets[0] = uint16_t(out.size());
  for (const auto& c : kCommands) {
    size_t n = std::strlen(c.text);
    // The length counts flags, text and identifier but not itself: "&C" becomes 04 03 26 43 13.
    // The identifier therefore lies at entry + length, and the next entry at entry + length + 1.
    out.push_back(uint8_t(n + 2));
    out.push_back(c.flags);
    out.insert(out.end(), c.text, c.text + n);
    out.push_back(c.identifier);
  }
  // This zero length ends the table; the searches have no other bound.
  out.push_back(0);
  PutTitle(out, "hayes responses");
  offsets[1] = uint16_t(out.size());
  for (const auto& r : kResponses) {
    size_t n = std::strlen(r.text);
    out.push_back(uint8_t(n + 1));
    out.insert(out.end(), r.text, r.text + n);
    out.push_back(r.kind);
  }
  out.push_back(0);
  PutTitle(out, "hayes codes");
  offsets[2] = uint16_t(out.size());
  for (const auto& c : kCodes) {
    out.push_back(c.code);
    // High byte first, the order in which ModemCodeEntry joins the two again.
    out.push_back(uint8_t(c.value >> 8));
    out.push_back(uint8_t(c.value));
    out.push_back(c.kind);
  }
  return out;
}

uint8_t Upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c;
}

rt::CountedString UpperText(const rt::CountedString& s) {
  rt::CountedString u = s;
  for (int i = 0; i < u.len; ++i) u.data[i] = Upper(u.data[i]);
  return u;
}

// Characters up to space removed at both ends.
rt::CountedString Trim(const rt::CountedString& s) {
  int first = 0, last = s.len;
  while (first < last && s.data[first] <= ' ') ++first;
  while (last > first && s.data[last - 1] <= ' ') --last;
  rt::CountedString t;
  t.Append(s.data + first, size_t(last - first));
  return t;
}

// All digits, and small enough for a 32-bit speed.
bool ParseNumber(const rt::CountedString& s, int32_t& value) {
  if (s.Empty() || s.len > 9) return false;
  int32_t v = 0;
  for (int i = 0; i < s.len; ++i) {
    if (s.data[i] < '0' || s.data[i] > '9') return false;
    v = v * 10 + (s.data[i] - '0');
  }
  value = v;
  return true;
}

rt::CountedString Digits(int32_t n) {
  char buf[12];
  // The digits come out last one first, so the buffer fills from its end; the do loop makes 0 come
  // out as "0".
  int i = sizeof buf;
  uint32_t v = uint32_t(n);
  do {
    buf[--i] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return rt::CountedString(std::string_view(buf + i, sizeof buf - size_t(i)));
}

CharSet SetOf(uint8_t c) {
  return MakeCharSet({c});
}

// An escape that fails does not stop the hang-up: SendCommandText clears LastPortError before it
// sends.
void CommandHangUp(pc::FarPtr state, uint16_t argument) {
  LastPortError = 0;
  EscapeToCommandMode(state);
  SendModemCommand(state, hayesHangUp, argument);
  ModemRec(state)->connectSpeed = 0;
}

}  // namespace

bool ModemCommandEntry(pc::FarPtr table, uint8_t identifier, uint8_t& flags,
                       rt::CountedString& text) {
  if (table.IsNil()) return false;
  for (pc::FarPtr e = table;; e = e + uint16_t(pc::PeekB(e) + 1)) {
    uint8_t len = pc::PeekB(e);
    if (len == 0) return false;
    if (len < 2) continue;  // an entry too short for flags and identifier holds nothing
    if (pc::PeekB(e + len) != identifier) continue;
    flags = pc::PeekB(e + 1);
    text.Clear();
    for (int i = 0; i < len - 2; ++i) text.Append(pc::PeekB(e + uint16_t(2 + i)));
    return true;
  }
}

uint8_t FindModemCommand(pc::FarPtr state, const rt::CountedString& text) {
  pc::FarPtr table = ModemRec(state)->commandTable;
  if (table.IsNil()) return 0;
  // The table texts are compared as they stand, so they have to be in upper case already. "S"
  // finds identifier 11, the first of its two entries.
  rt::CountedString want = UpperText(text);
  for (pc::FarPtr e = table;; e = e + uint16_t(pc::PeekB(e) + 1)) {
    uint8_t len = pc::PeekB(e);
    if (len == 0) return 0;
    if (len < 2) continue;
    rt::CountedString t;
    for (int i = 0; i < len - 2; ++i) t.Append(pc::PeekB(e + uint16_t(2 + i)));
    if (t == want) return pc::PeekB(e + len);
  }
}

bool ModemCodeEntry(pc::FarPtr table, uint8_t code, uint8_t& kind, uint16_t& value) {
  if (table.IsNil()) return false;
  for (uint16_t i = 0;; ++i) {
    pc::FarPtr e = table + uint16_t(i * 4);
    uint8_t c = pc::PeekB(e);
    if (i > 0 && c == 0) return false;
    if (c == code) {
      value = uint16_t((pc::PeekB(e + 1) << 8) | pc::PeekB(e + 2));
      kind = pc::PeekB(e + 3);
      return true;
    }
  }
}

// With the default prefix, identifier 7 and argument 0 give "ATH0"; a negative argument adds no
// digits. The terminator follows in SendCommandText.
void SendModemCommand(pc::FarPtr state, uint8_t identifier, int32_t argument) {
  ModemState* m = ModemRec(state);
  uint8_t flags = 0;
  rt::CountedString text;
  if (!ModemCommandEntry(m->commandTable, identifier, flags, text)) {
    ReportError(m->port, errNoSuchCommand);
    return;
  }
  // Kept in the state because SendCommandText reads the terminator bit from there and SendAndAwait
  // the long-wait bit.
  m->commandFlags = flags;
  if (flags & hayesPrefix) {
    rt::CountedString prefixed;
    prefixed.Append(m->commandPrefix.data, m->commandPrefix.len);
    text = prefixed + text;
  }
  if (argument >= 0) text += Digits(argument);
  SendAndAwait(state, text);
}

void SendAndAwait(pc::FarPtr state, const rt::CountedString& text) {
  ModemState* m = ModemRec(state);
  m->commandText = text;
  // Bytes still waiting from earlier would be taken for the answer to this command.
  FlushInput(m->port);
  // Passes commandText itself, because SendCommandText recognises it by its address and writes the
  // terminated form back.
  SendCommandText(state, m->commandText);
  if (LastPortError == 0 && m->waitForResponse)
    ReadModemResponse(state, (m->commandFlags & hayesLongWait) ? m->longTimeout : m->shortTimeout);
  // A later direct call of SendAndAwait thus gets no terminator and the short timeout, unless its
  // caller sets the flags.
  m->commandFlags = 0;
}

void SendCommandText(pc::FarPtr state, const rt::CountedString& text) {
  ModemState* m = ModemRec(state);
  ComPort port = m->port;
  LastPortError = 0;
  if (m->commandDelay != 0) {
    TickTimer timer;
    StartTimer(timer, m->commandDelay);
    while (!WaitCheck(port, timer)) {
    }
    // An abort during the delay is reported as 12926, and nothing is sent.
    if (LastPortError == errAborted) {
      ReportError(port, uint16_t(errAborted + errReported));
      return;
    }
    LastPortError = 0;
  }
  rt::CountedString out = text;
  // A text that already holds a carriage return gets no second terminator, and a full string of
  // 255 bytes has no room for one.
  if ((m->commandFlags & hayesTerminator) && rt::PosChar(kCr, out) == 0 && out.len < 255)
    out.Append(m->commandTerminator);
  if (&text == &m->commandText) m->commandText = out;
  for (int i = 0; i < out.len; ++i) {
    DelayMs(CharacterPauseMs);
    PutByte(port, out.data[i]);
    // The rest of a command the port refused would reach the modem as a different one.
    if (LastPortError != 0) return;
  }
}

void EscapeToCommandMode(pc::FarPtr state) {
  ModemState* m = ModemRec(state);
  bool wait = m->waitForResponse;
  // Off while the escape goes out, so that SendAndAwait leaves the reading to this function, which
  // has to take the echo first. Both exits below put the caller's setting back.
  m->waitForResponse = false;
  uint8_t flags = 0;
  rt::CountedString text;
  if (!ModemCommandEntry(m->commandTable, hayesEscape, flags, text)) {
    ReportError(m->port, errNoSuchCommand);
    m->waitForResponse = wait;
    return;
  }
  m->commandFlags = flags;
  DelayTicks(EscapeGuardTicks);
  // The escape's table flags are 0: a terminator sent behind it would break the silence that has
  // to follow.
  SendAndAwait(state, text);
  DelayTicks(EscapeGuardTicks);
  // Only the echoed escape characters are taken: the modem's answer may already be
  // waiting behind them.
  TickTimer timer;
  StartTimer(timer, m->commandDelay);
  for (int taken = 0; taken < text.len;) {
    if (CharReady(m->port)) {
      uint8_t c = 0;
      // Peeked before it is taken: a byte that differs, such as the carriage return that opens an
      // answer, stays in the buffer for ReadModemResponse.
      PeekByte(m->port, c, 1);
      if (c != text.data[taken]) break;
      GetByte(m->port, c);
      ++taken;
      continue;
    }
    if (WaitCheck(m->port, timer)) break;
  }
  // Running out of time is normal when the modem does not echo; a code left standing could end
  // ReadResponseLine at its first check.
  LastPortError = 0;
  ReadModemResponse(state, m->commandDelay);
  m->waitForResponse = wait;
}

void ReadResponseLine(pc::FarPtr state, rt::CountedString& text, int16_t& code, uint16_t ticks) {
  ModemState* m = ModemRec(state);
  ComPort port = m->port;
  text.Clear();
  code = -1;
  DrainOutput(port, ticks);
  if (LastPortError != 0) return;
  uint8_t echoStart = m->commandPrefix.len > 0 ? m->commandPrefix.data[0] : 0;
  for (;;) {
    uint8_t c = 0;
    // The byte is only peeked, so the read chosen by it still gets the whole line.
    PeekByteTimed(port, c, 1, ticks);
    if (LastPortError != 0) return;
    if (m->commandPrefix.len > 0 && c == echoStart) {
      // The echo is read into commandText just to remove it; the loop then looks at the byte
      // behind it.
      ReadStringTimed(port, m->commandText, 0, SetOf(m->responseEnd), ticks);
      if (LastPortError != 0) return;
      continue;
    }
    if (c == m->responseEnd) {
      m->verboseResponses = true;
      CharSet lineEnd = SetOf(m->lineEnd);
      ReadStringTimed(port, text, 0, lineEnd, ticks);
      if (LastPortError != 0) return;
      // With the default characters, CR LF "OK" CR LF takes two reads: the first ends at the line
      // feed that opens the answer, the second brings "OK".
      ReadStringTimed(port, text, 0, lineEnd, ticks);
      if (LastPortError != 0) return;
      rt::CountedString body = text;
      if (body.len > 0 && body.data[body.len - 1] == m->lineEnd)
        body.SetLength(uint8_t(body.len - 1));
      // A lone carriage return is a blank line, so CR LF CR LF "OK" needs a third read. The line
      // feed was stripped above because the string may or may not include it.
      if (body.len == 1 && body.data[0] == kCr) {
        ReadStringTimed(port, text, 0, lineEnd, ticks);
        if (LastPortError != 0) return;
      }
      text = Trim(text);
      return;
    }
    if (c >= '0' && c <= '9') {
      m->verboseResponses = false;
      ReadStringTimed(port, text, 0, SetOf(m->responseEnd), ticks);
      if (LastPortError != 0) return;
      text = Trim(text);
      int32_t n = 0;
      // ParseNumber accepts up to nine digits, but code is an int16_t, so values above 32767 are
      // refused before the cast.
      if (!ParseNumber(text, n) || n > 0x7FFF) {
        ReportError(port, uint16_t(errModemUnknown + errReported));
        return;
      }
      code = int16_t(n);
      return;
    }
    ReportError(port, uint16_t(errModemUnknown + errReported));
    FlushInput(port);
    return;
  }
}

void ReadModemResponse(pc::FarPtr state, uint16_t ticks) {
  ModemState* m = ModemRec(state);
  // Cleared before reading, so after a timeout the state shows an empty response and -1, not the
  // previous answer.
  m->lastResponse.Clear();
  m->lastNumericCode = -1;
  rt::CountedString text;
  int16_t code = -1;
  ReadResponseLine(state, text, code, ticks);
  if (LastPortError != 0) return;
  m->commandText = text;
  uint8_t kind = kindUnknown;
  if (m->verboseResponses) {
    // Cut before matching, so a speed or marker beyond character 30 is not seen; commandText keeps
    // the longer text.
    if (text.len > 30) text.SetLength(30);
    kind = MatchResponseText(state, text);
    if (kind == kindConnect) {
      m->connectSpeed = ConnectSpeedOf(state, text);
      rt::CountedString marker;
      marker.Append(m->errorCorrectionMarker.data, m->errorCorrectionMarker.len);
      m->errorCorrected = !marker.Empty() && rt::Pos(marker, text) > 0;
    }
    m->lastResponse = Trim(text);
  } else {
    m->lastNumericCode = code;
    uint16_t value = 0;
    // The range test has to precede the cast: 256 would become 0 and pass for OK.
    if (code > 255 || !ModemCodeEntry(m->codeTable, uint8_t(code), kind, value)) {
      kind = kindUnknown;
      value = 0;
    }
    if (kind == kindConnect) {
      m->connectSpeed = SpeedOfCodeValue(value);
      m->errorCorrected = (value & 1) != 0;
    }
  }
  uint16_t result = ModemResultCode(m->port, kind);
  // Nonzero need not mean failure: CONNECT leaves 9941 and RING 9942. For an unrecognised kind
  // this replaces the 19940 just reported with 9940.
  LastPortError = result;
  switch (result) {
    case errModemNoCarrier:
    case errModemNoDialTone:
    case errModemBusy:
    case errModemNoAnswer:
    case errModemError:
      // Failures also go to the port's error procedure, in reported form: BUSY turns 9945 into
      // 19945.
      ReportError(m->port, uint16_t(result + errReported));
      break;
    default:
      break;
  }
}

uint8_t MatchResponseText(pc::FarPtr state, const rt::CountedString& response) {
  pc::FarPtr table = ModemRec(state)->responseTable;
  if (table.IsNil()) return kindUnknown;
  rt::CountedString upper = UpperText(response);
  uint8_t best = kindUnknown;
  int bestLength = 0;
  for (pc::FarPtr e = table;; e = e + uint16_t(pc::PeekB(e) + 1)) {
    uint8_t len = pc::PeekB(e);
    if (len == 0) break;
    rt::CountedString t;
    for (int i = 0; i < len - 1; ++i) t.Append(pc::PeekB(e + uint16_t(1 + i)));
    if (t.Empty() || rt::Pos(t, upper) == 0) continue;
    // The longest table text found anywhere in the response wins, and at equal length the earlier
    // entry stays. A response holding both "OK" and "CONNECT" counts as a connection.
    if (t.len > bestLength) {
      best = pc::PeekB(e + len);
      bestLength = t.len;
    }
    // A contained text as long as the response is the response itself; nothing longer can fit.
    if (t.len == upper.len) break;
  }
  return best;
}

int32_t ConnectSpeedOf(pc::FarPtr state, const rt::CountedString& response) {
  ModemState* m = ModemRec(state);
  rt::CountedString upper = UpperText(response);
  int at = rt::Pos(rt::CountedString("CONNECT"), upper);
  if (at == 0) return 0;
  rt::CountedString rest;
  // rt::Pos counts from 1, and 7 is the length of "CONNECT". "CONNECT 2400/ARQ" leaves " 2400"
  // before speedEnd and gives 2400; "CONNECT 2400 ARQ" is not all digits and gives 0.
  for (int i = at - 1 + 7; i < upper.len; ++i) {
    uint8_t c = upper.data[i];
    if (c == m->responseEnd || c == m->speedEnd) break;
    rest.Append(c);
  }
  int32_t speed = 0;
  return ParseNumber(Trim(rest), speed) ? speed : 0;
}

int32_t SpeedOfCodeValue(uint16_t value) {
  // The mask drops the error correction bit: 0x0011 becomes 16 and gives 2400. Several speed bits
  // at once match no case and give 0.
  switch (value & 0x3FE) {
    case 4:
      return 600;
    case 8:
      return 1200;
    case 16:
      return 2400;
    case 32:
      return 4800;
    case 64:
      return 7200;
    case 128:
      return 9600;
    case 256:
      return 12000;
    case 512:
      return 14400;
    default:
      return 0;
  }
}

uint16_t ModemResultCode(ComPort port, uint8_t kind) {
  switch (kind) {
    case kindOk:
      return 0;
    case kindConnect:
      return errModemConnect;
    case kindRing:
      return errModemRing;
    case kindNoCarrier:
      return errModemNoCarrier;
    case kindError:
      return errModemError;
    case kindNoDialTone:
      return errModemNoDialTone;
    case kindBusy:
      return errModemBusy;
    case kindNoAnswer:
      return errModemNoAnswer;
    // Reached by kindUnknown and by kinds without a case, such as the 9 of "VOICE".
    default:
      ReportError(port, uint16_t(errModemUnknown + errReported));
      return errModemUnknown;
  }
}

void InitHayesCommands() {
  // Nil first, so that after a failed allocation the searches see absent tables, not stale
  // addresses.
  defaultCommandTable = defaultResponseTable = defaultCodeTable = pc::kNil;
  ModemCommandHangUp = CommandHangUp;
  uint16_t offsets[3];
  std::vector<uint8_t> image = TableImage(offsets);
  pc::FarPtr block;
  // Without room for them the commands find no entry and say so (12931).
  if (!GetMemChecked(block, uint16_t(image.size()))) return;
  std::memcpy(pc::Mem(block), image.data(), image.size());
  defaultCommandTable = block + offsets[0];
  defaultResponseTable = block + offsets[1];
  defaultCodeTable = block + offsets[2];
}

}  // namespace velkan
