/*
 * Turns messages, screens and status records into bytes and back, without touching a socket. A
 * sender encodes a payload and frames it with AppendMessage; a receiver gathers bytes in a buffer,
 * calls TakeMessage until it stops giving 1, and passes the payload to the matching decoder.
 * Decoded screen updates are merged into the picture a RemoteScreen holds.
 */
#include "host/monitor_protocol.h"

#include "host/cp437.h"

namespace host::monitor {

void PutU16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}

// Low half first, low byte first within it, whatever the host's order: 0x12345678 travels as 78 56
// 34 12.
void PutU32(std::string& s, uint32_t v) {
  PutU16(s, uint16_t(v & 0xFFFF));
  PutU16(s, uint16_t(v >> 16));
}

uint16_t ReadU16(const std::string& s, size_t at) {
  // A field past the end reads as 0, so a caller that must tell missing from zero checks the
  // length itself.
  if (at + 2 > s.size()) return 0;
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

uint32_t ReadU32(const std::string& s, size_t at) {
  return uint32_t(ReadU16(s, at)) | uint32_t(ReadU16(s, at + 2)) << 16;
}

void AppendMessage(std::string& out, uint8_t kind, const std::string& payload) {
  // The length field has 16 bits; cutting the payload to fit keeps length and bytes in agreement,
  // so the next frame is still found.
  size_t n = payload.size() > kMaxPayload ? kMaxPayload : payload.size();
  out += char(kind);
  out += char(0);
  PutU16(out, uint16_t(n));
  out.append(payload, 0, n);
}

int TakeMessage(std::string& buf, Message& m) {
  if (buf.size() < kHeaderSize) return 0;
  // The buffer stays as it was, and frames carry no mark to search for, so calling again gives -1
  // again.
  if (buf[1] != 0) return -1;
  size_t n = ReadU16(buf, 2);
  if (buf.size() < kHeaderSize + n) return 0;
  m.kind = uint8_t(buf[0]);
  m.payload.assign(buf, kHeaderSize, n);
  buf.erase(0, kHeaderSize + n);
  return 1;
}

namespace {
// Bytes ahead of the cells. It has to match the fields EncodeScreen writes and the indexes
// DecodeScreen reads.
constexpr size_t kScreenHead = 10;
}

std::string EncodeScreen(const ScreenUpdate& u) {
  std::string s;
  s += char(u.mode);
  s += char(u.rows);
  s += char(u.cols);
  s += char(u.cursorRow);
  s += char(u.cursorCol);
  s += char(u.cursorStart);
  s += char(u.cursorEnd);
  s += char(u.cursorHidden ? 1 : 0);
  s += char(u.firstRow);
  s += char(u.rowCount);
  s += u.cells;
  return s;
}

bool DecodeScreen(const std::string& p, ScreenUpdate& u) {
  if (p.size() < kScreenHead) return false;
  u.mode = uint8_t(p[0]);
  u.rows = uint8_t(p[1]);
  u.cols = uint8_t(p[2]);
  u.cursorRow = uint8_t(p[3]);
  u.cursorCol = uint8_t(p[4]);
  u.cursorStart = uint8_t(p[5]);
  u.cursorEnd = uint8_t(p[6]);
  u.cursorHidden = (p[7] & 1) != 0;
  u.firstRow = uint8_t(p[8]);
  u.rowCount = uint8_t(p[9]);
  // The sum is done in int, so 200 + 100 does not wrap. A rowCount of 0 is valid and carries just
  // the mode and cursor.
  if (u.rows == 0 || u.cols == 0 || u.firstRow + u.rowCount > u.rows) return false;
  // The length must be exact: two rows of 80 columns make 10 + 320 = 330 bytes.
  if (p.size() != kScreenHead + size_t(u.rowCount) * u.cols * 2) return false;
  u.cells = p.substr(kScreenHead);
  return true;
}

bool RemoteScreen::Apply(const ScreenUpdate& u) {
  // Tested again because an update need not come from DecodeScreen, and the replace below relies
  // on it.
  if (u.rows == 0 || u.cols == 0 || u.firstRow + u.rowCount > u.rows ||
      u.cells.size() != size_t(u.rowCount) * u.cols * 2)
    return false;
  // A new size or mode drops the old picture; rows this update does not bring show as spaces in
  // attribute 07h.
  if (!known_ || u.rows != rows_ || u.cols != cols_ || u.mode != mode_) {
    rows_ = u.rows;
    cols_ = u.cols;
    mode_ = u.mode;
    cells_.assign(size_t(rows_) * cols_ * 2, '\0');
    for (size_t i = 1; i < cells_.size(); i += 2) cells_[i] = 0x07;
    for (size_t i = 0; i < cells_.size(); i += 2) cells_[i] = ' ';
  }
  known_ = true;
  // Replaces as many bytes as it brings, so cells_ keeps its size. Row 2 of an 80-column screen
  // starts at byte 320.
  cells_.replace(size_t(u.firstRow) * cols_ * 2, u.cells.size(), u.cells);
  cursor_ = u;
  cursor_.cells.clear();
  return true;
}

uint8_t RemoteScreen::Char(int row, int col) const {
  // Also covers a screen with no update yet, whose size is 0 by 0.
  if (row < 0 || col < 0 || row >= rows_ || col >= cols_) return ' ';
  return uint8_t(cells_[(size_t(row) * cols_ + col) * 2]);
}

uint8_t RemoteScreen::Attr(int row, int col) const {
  if (row < 0 || col < 0 || row >= rows_ || col >= cols_) return 0x07;
  return uint8_t(cells_[(size_t(row) * cols_ + col) * 2 + 1]);
}

ScreenCell RemoteScreen::Cell(int row, int col) const {
  return ScreenCell{Cp437ToUnicode(Char(row, col)), Attr(row, col)};
}

std::string EncodeStatus(const StatusFields& fields) {
  std::string s;
  for (const auto& [name, value] : fields) {
    s += name;
    s += '=';
    // A line end inside a value would split the record. An '=' needs no such care, as the decoder
    // splits at the first: "a=b=c" gives a and "b=c".
    for (char c : value) s += (c == '\n' || c == '\r') ? ' ' : c;
    s += '\n';
  }
  return s;
}

StatusFields DecodeStatus(const std::string& payload) {
  StatusFields fields;
  size_t at = 0;
  while (at < payload.size()) {
    size_t end = payload.find('\n', at);
    if (end == std::string::npos) end = payload.size();
    std::string line = payload.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    at = end + 1;
  }
  return fields;
}

std::string StatusValue(const StatusFields& fields, const std::string& name) {
  // The first of several equal names wins, and a missing name looks the same as an empty value.
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "";
}

}  // namespace host::monitor
