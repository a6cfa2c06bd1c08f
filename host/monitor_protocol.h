// The node monitor's wire protocol, shared by the door's side (host/monitor) and the
// sysop's tools: framed messages over a Unix stream socket. docs/monitor-protocol.md
// describes it for other programs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/screen_text.h"

namespace host::monitor {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = 65535;

// Message kinds. Below 80h from a client, from 80h the door's.
enum Kind : uint8_t {
  kHello = 0x01,       // version, mode, terminal rows (u16), columns (u16)
  kKeys = 0x02,        // BIOS keys: character, scan code, shift flags, three bytes each
  kShellInput = 0x03,  // bytes typed into the relayed shell
  kResize = 0x04,      // the client's terminal: rows (u16), columns (u16)
  kWelcome = 0x81,     // version, mode granted, node, pid (u32), then a notice text
  kStatus = 0x82,      // the node's status: "name=value" lines
  kScreen = 0x83,      // a screen update (ScreenUpdate)
  kBell = 0x84,
  kShellStart = 0x85,  // the relayed shell starts: its output follows as kShellOutput
  kShellOutput = 0x86,
  kShellEnd = 0x87,
  kEnd = 0x88,      // the door ended: ErrorLevel, then the reason's text
  kNotice = 0x89,   // mode now (u8), then a text: keys taken over, given back
  kGoodbye = 0x8F,  // the door closes this connection: why, as a text
};

// What a client asks for; the door may grant less (watch instead of attach).
enum Mode : uint8_t {
  kQuery = 0,   // status and one screen, then the door closes
  kWatch = 1,   // every update, keys ignored
  kAttach = 2,  // every update, and the keys unless another client has them
  kForce = 3,   // attach, taking the keys from the client that has them
};

struct Message {
  uint8_t kind = 0;
  std::string payload;
};

// Appends one framed message.
void AppendMessage(std::string& out, uint8_t kind, const std::string& payload);
// Takes one whole message from the front of buf. 0: incomplete; -1: not a frame (a
// reserved byte set); 1: taken.
int TakeMessage(std::string& buf, Message& m);

uint16_t ReadU16(const std::string& s, size_t at);
uint32_t ReadU32(const std::string& s, size_t at);
void PutU16(std::string& s, uint16_t v);
void PutU32(std::string& s, uint32_t v);

// A run of screen rows with the mode and cursor: the door sends the whole screen first,
// then only the rows that changed; a size or mode of its own replaces the screen.
struct ScreenUpdate {
  uint8_t mode = 3;
  uint8_t rows = 25, cols = 80;
  uint8_t cursorRow = 0, cursorCol = 0;
  uint8_t cursorStart = 6, cursorEnd = 7;
  bool cursorHidden = false;
  uint8_t firstRow = 0, rowCount = 0;
  std::string cells;  // rowCount * cols pairs of (CP437 byte, attribute)
};
std::string EncodeScreen(const ScreenUpdate& u);
bool DecodeScreen(const std::string& payload, ScreenUpdate& u);

// A node's screen as a client holds it, kept up to date by the updates it receives.
class RemoteScreen : public ScreenSource {
 public:
  // False for an update that does not fit the screen it describes.
  bool Apply(const ScreenUpdate& u);
  bool Known() const { return known_; }
  int Rows() const override { return rows_; }
  int Cols() const override { return cols_; }
  ScreenCell Cell(int row, int col) const override;
  uint8_t Char(int row, int col) const;
  uint8_t Attr(int row, int col) const;
  uint8_t Mode() const { return mode_; }
  const ScreenUpdate& Cursor() const { return cursor_; }  // only its cursor fields

 private:
  bool known_ = false;
  int rows_ = 0, cols_ = 0;
  uint8_t mode_ = 3;
  ScreenUpdate cursor_;
  std::string cells_;
};

// The status record: name=value lines, in the order given. Values are UTF-8 without
// line ends.
using StatusFields = std::vector<std::pair<std::string, std::string>>;
std::string EncodeStatus(const StatusFields& fields);
StatusFields DecodeStatus(const std::string& payload);
std::string StatusValue(const StatusFields& fields, const std::string& name);

}  // namespace host::monitor
