// records: prints, creates and edits the BBS's record files (PCEDOOR.DAn, EXPRESS.CFn,
// CONFER.CFG, BBS.DAT) as "field = value" text, through the kit's field table.
//
//   records print FILE [--type T] [--record N]
//   records create FILE --type T [FORMFILE]
//   records set FILE [--type T] [--record N] field=value ...
//
// A file is changed only when every line and argument was understood: the new contents
// go to a temporary file beside it, which then replaces it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/bbsfiles/record_fields.h"
#include "kit/bbsfiles/records.h"

namespace {

using velkan::FieldInfo;
using velkan::FieldKind;
using velkan::RecordLayout;

// The commands return this themselves after printing the system's reason. Input faults travel as
// BadInput exceptions instead and become the other code in main.
constexpr int exitFailure = 1;   // the file cannot be read or written
constexpr int exitBadInput = 2;  // bad command line, form line or value

// Thrown for input faults from the parsers up to main, which adds the "records: " prefix and the
// newline. Create and Set catch it once on the way to put the line or argument number in front.
struct BadInput {
  std::string message;
  // Set where the shape of the command line is wrong, so main prints the usage after the message.
  // A bad field or value leaves it false.
  bool showUsage = false;
};

void Usage() {
  std::cerr << "usage: records print FILE [--type T] [--record N]\n"
               "       records create FILE --type T [FORMFILE]\n"
               "       records set FILE [--type T] [--record N] field=value ...\n"
               "types: dropfile (PCEDOOR.DAn), config (EXPRESS.CFn), conference (CONFER.CFG),\n"
               "       stats (BBS.DAT)\n";
}

std::string Upper(std::string s) {
  // The cast matters for bytes from 0x80 up: a negative char passed to toupper is undefined
  // behaviour.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  // Carriage return counts as blank, so a form with CR LF line ends parses like one with plain LF.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Picks the layout from the file name alone, without its folders and in either case:
// /bbs/node1/pcedoor.da3 becomes PCEDOOR.DA3 and matches by prefix, whatever follows DA. Returns
// null for other names, and ParseOptions then asks for --type.
const RecordLayout* GuessLayout(const std::string& path) {
  std::string base = path;
  size_t slash = base.find_last_of('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  base = Upper(base);
  if (base.rfind("PCEDOOR.DA", 0) == 0) return &velkan::dropFileLayout;
  if (base.rfind("EXPRESS.CF", 0) == 0) return &velkan::bbsConfigLayout;
  if (base == "CONFER.CFG") return &velkan::conferenceLayout;
  if (base == "BBS.DAT") return &velkan::bbsStatsLayout;
  return nullptr;
}

// Files of several records: the rest hold exactly one.
bool ManyRecords(const RecordLayout& layout) {
  // Layouts are told apart by address, so callers must pass the layout object itself. A copy of a
  // RecordLayout would count as a single-record type.
  return &layout == &velkan::conferenceLayout || &layout == &velkan::bbsStatsLayout;
}

// The macro pass reads more of BBS.DAT than one statistics record, so a new one is made
// long enough for that read too.
size_t MinimumFileSize(const RecordLayout& layout) {
  return &layout == &velkan::bbsStatsLayout ? velkan::bbsStatsMacroReadSize : layout.size;
}

// ---- values as text ----

std::string Quote(const uint8_t* p, size_t n) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    // These two bytes need a backslash because Unquote takes a bare quote as the end of the text
    // and a bare backslash as the start of an escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      // Control bytes and those from 0x7F up become two hex digits, as 0x0A gives \x0A. A value
      // therefore stays on one line of plain ASCII and Unquote can turn it back into the same
      // byte.
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

std::string ValueText(const uint8_t* record, const FieldInfo& f, int slot) {
  // Slots of an array lie one after another and f.size is the size of one slot: with offset 10 and
  // size 4, slot 2 starts at byte 18.
  const uint8_t* p = record + f.offset + slot * f.size;
  switch (f.kind) {
    case FieldKind::String: {
      // The first byte of a string field is its length and f.size counts it, so a field of size 26
      // has room for 25 characters. A length byte of 200 there still prints 25 and does not run
      // into the next field.
      int room = f.size - 1;
      return Quote(p + 1, std::min<int>(p[0], room));
    }
    case FieldKind::Flag:
      return p[0] ? "yes" : "no";
    case FieldKind::Bytes: {
      // Trailing zeros are left out since SetValue pads with zeros again. Bytes 01 00 02 00 print
      // as "\x01\x00\x02"; the zero in the middle stays.
      size_t n = f.size;
      while (n > 0 && p[n - 1] == 0) --n;
      return Quote(p, n);
    }
    default:
      return std::to_string(velkan::ReadFieldNumber(record, f, slot));
  }
}

// Writes one "name = value" line per slot in table order, in the syntax Assign reads, so printed
// text can serve as a form for create.
void PrintRecord(std::ostream& out, const uint8_t* record, const RecordLayout& layout) {
  for (int i = 0; i < layout.fieldCount; ++i) {
    const FieldInfo& f = layout.fields[i];
    // Reserved stretches only show when the BBS put something there.
    if (f.kind == FieldKind::Bytes && AllZero(record + f.offset, f.size)) continue;
    for (int slot = 0; slot < f.count; ++slot) {
      out << f.name;
      // The index appears just for arrays, matching LookUpName, which demands one for an array and
      // refuses one for a single field.
      if (f.count > 1) out << '[' << slot << ']';
      out << " = " << ValueText(record, f, slot) << '\n';
    }
  }
}

// A quoted text with the escapes Quote writes; `rest` gets what follows the closing quote.
std::optional<std::string> Unquote(const std::string& v, std::string& rest) {
  std::string out;
  // Starts past the opening quote, which the caller has already checked for.
  size_t i = 1;
  while (i < v.size()) {
    char c = v[i];
    if (c == '"') {
      rest = v.substr(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= v.size()) return std::nullopt;
    char e = v[i + 1];
    if (e == '"' || e == '\\') {
      out += e;
      i += 2;
    } else if (e == 'x' && i + 3 < v.size() &&
               std::isxdigit(static_cast<unsigned char>(v[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(v[i + 3]))) {
      // Both digits were checked above, so stoi cannot throw here. \x00 yields a real zero byte,
      // which is kept because the callers go by the string's size and not by a terminator.
      out += char(std::stoi(v.substr(i + 2, 2), nullptr, 16));
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

// Takes decimal or 0x hexadecimal with an optional sign and no blanks inside: "-0x10" gives -16. A
// sign alone, an empty text or "0x" without digits gives nullopt.
std::optional<int64_t> ParseNumber(const std::string& v) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (v[0] == '-' || v[0] == '+') {
    negative = v[0] == '-';
    i = 1;
  }
  int base = 10;
  // Needs at least one character after the prefix. A lone "0x" is read as decimal instead and
  // fails at the x.
  if (v.size() > i + 2 && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= v.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < v.size(); ++i) {
    int c = static_cast<unsigned char>(v[i]);
    int digit;
    if (std::isdigit(c)) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      digit = std::tolower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after every digit, so the next multiplication starts from at most 2^40 and cannot
    // overflow 64 bits. The narrower range of a field is checked later, in SetValue.
    if (value > (int64_t(1) << 40)) return std::nullopt;
  }
  return negative ? -value : value;
}

const char* KindText(const FieldInfo& f) {
  switch (f.kind) {
    case FieldKind::Byte:
      return "a byte";
    case FieldKind::Word:
      return "a word";
    case FieldKind::Integer:
      return "an integer";
    case FieldKind::Longint:
      return "a longint";
    default:
      return "";
  }
}

// Stores one "value" text into the field; throws BadInput naming the field.
void SetValue(uint8_t* record, const FieldInfo& f, int slot, const std::string& name,
              const std::string& text) {
  // Blanks around a bare value are dropped, so text that begins or ends with a blank has to be
  // quoted. Backslashes in a bare value are plain characters; escapes work inside quotes.
  std::string v = Trim(text);
  // Throws and so does not return, which lets the code below use *s and *n right after a failed
  // check has called it.
  auto bad = [&](const std::string& why) { throw BadInput{"field \"" + name + "\": " + why}; };
  std::string str;
  bool quoted = !v.empty() && v[0] == '"';
  if (quoted) {
    std::string rest;
    auto s = Unquote(v, rest);
    if (!s) bad("the quoted text " + v + " is not closed or has a bad escape");
    if (!Trim(rest).empty()) bad("unexpected text after the closing quote: " + Trim(rest));
    str = *s;
  } else {
    str = v;
  }
  uint8_t* p = record + f.offset + slot * f.size;
  switch (f.kind) {
    case FieldKind::String: {
      size_t room = f.size - 1u;
      if (str.size() > room) {
        bad("text of " + std::to_string(str.size()) + " characters is longer than string[" +
            std::to_string(room) + "]");
      }
      // The length byte goes with the text, and bytes beyond the new text keep their old contents.
      // ValueText stops at the length, so they do not show.
      p[0] = uint8_t(str.size());
      std::memcpy(p + 1, str.data(), str.size());
      return;
    }
    case FieldKind::Bytes: {
      if (str.size() > f.size) {
        bad(std::to_string(str.size()) + " bytes do not fit in " + std::to_string(f.size));
      }
      // Clearing first pads a short value: "\x01" in a field of 4 bytes stores 01 00 00 00, and
      // nothing of a longer old value remains.
      std::memset(p, 0, f.size);
      std::memcpy(p, str.data(), str.size());
      return;
    }
    case FieldKind::Flag: {
      std::string w = Lower(str);
      if (w == "yes" || w == "true" || w == "on" || w == "1") {
        p[0] = 1;
      } else if (w == "no" || w == "false" || w == "off" || w == "0") {
        p[0] = 0;
      } else {
        bad("\"" + str + "\" is not a flag word (yes/no, true/false, on/off, 1/0)");
      }
      return;
    }
    default: {
      // Flags accept a quoted word, but a quoted number is refused even when its text would parse.
      if (quoted) bad("a number is expected, not a quoted text");
      auto n = ParseNumber(str);
      if (!n) bad("\"" + str + "\" is not a number");
      int64_t lo = velkan::FieldMinimum(f), hi = velkan::FieldMaximum(f);
      // The limits come from the field table, and the check precedes the write, so a value too
      // large for its field is reported and not cut down to fit.
      if (*n < lo || *n > hi) {
        bad(str + " is out of range for " + KindText(f) + " (" + std::to_string(lo) + " to " +
            std::to_string(hi) + ")");
      }
      velkan::WriteFieldNumber(record, f, *n, slot);
      return;
    }
  }
}

// "name" or "name[i]" to the field and slot.
const FieldInfo& LookUpName(const RecordLayout& layout, const std::string& name, int& slot) {
  std::string base = name;
  slot = 0;
  bool indexed = false;
  size_t br = name.find('[');
  if (br != std::string::npos) {
    // This also catches "name[" with nothing after it, so the length passed to substr below cannot
    // go under zero.
    if (name.back() != ']') throw BadInput{"field \"" + name + "\": malformed index"};
    base = name.substr(0, br);
    auto idx = ParseNumber(name.substr(br + 1, name.size() - br - 2));
    if (!idx || *idx < 0) throw BadInput{"field \"" + name + "\": malformed index"};
    // Clamped before narrowing to int. ParseNumber lets 4294967296 through, and that would become
    // slot 0 if it were simply cast; now it becomes 1048576 and goes on to the bounds check.
    slot = int(std::min<int64_t>(*idx, 1 << 20));
    indexed = true;
  }
  const FieldInfo* f = velkan::FindField(layout, base);
  if (!f) {
    throw BadInput{"field \"" + base + "\": no such field in " + layout.recordName};
  }
  if (f->count > 1 && !indexed) {
    throw BadInput{"field \"" + base + "\": an array; name a slot, as " + base + "[0]"};
  }
  if (f->count == 1 && indexed) {
    throw BadInput{"field \"" + base + "\": not an array"};
  }
  if (slot >= f->count) {
    throw BadInput{"field \"" + name + "\": index beyond the last slot " +
                   std::to_string(f->count - 1)};
  }
  return *f;
}

// One "name = value" assignment into the record.
void Assign(uint8_t* record, const RecordLayout& layout, const std::string& line) {
  // Splits at the first equals sign, so a value may hold more of them: note="a=b" stores a=b.
  size_t eq = line.find('=');
  if (eq == std::string::npos) throw BadInput{"malformed line, expected field = value: " + line};
  std::string name = Trim(line.substr(0, eq));
  if (name.empty()) throw BadInput{"malformed line, no field name before \"=\": " + line};
  int slot;
  const FieldInfo& f = LookUpName(layout, name, slot);
  SetValue(record, f, slot, name, line.substr(eq + 1));
}

// ---- files ----

bool ReadFile(const std::string& path, std::vector<uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Stream buffer iterators copy the raw bytes; the formatted extraction operators would skip
  // bytes that look like white space.
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes beside the target and renames over it, so a failure leaves the old file whole.
bool ReplaceFile(const std::string& path, const std::vector<uint8_t>& data) {
  // The temporary name extends the full target path, which puts it in the same folder. rename
  // replaces a file in one step just within one file system.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  struct stat st;
  // mkstemp creates the file readable by its owner alone. The old file's permissions are carried
  // over so other programs that could open it still can; a new file gets 0644.
  if (stat(path.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
  } else {
    fchmod(fd, 0644);
  }
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A write cut off by a signal is retried, and a short write goes on from where it stopped.
    // Other errors, or no progress, give up and remove the temporary file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // close can report a write error that write itself did not, so its result decides whether the
  // rename happens.
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

struct Options {
  std::string command;
  std::string file;
  const RecordLayout* layout = nullptr;
  // Left empty when --record is not given, which is not the same as 0: print then shows all whole
  // records, set works on record 0, and create refuses the option outright.
  std::optional<long> record;
  // Arguments that are not options, in order. Set reads them as assignments, create as the name of
  // the form, and print accepts none.
  std::vector<std::string> rest;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (argc < 3) throw BadInput{"a command and a file are needed", true};
  o.command = argv[1];
  o.file = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--type" || a == "--record") {
      if (i + 1 >= argc) throw BadInput{a + " needs a value", true};
      std::string v = argv[++i];
      if (a == "--type") {
        o.layout = velkan::FindLayout(v);
        if (!o.layout) {
          throw BadInput{"unknown type \"" + v + "\" (dropfile, config, conference, stats)", true};
        }
      } else {
        auto n = ParseNumber(v);
        if (!n || *n < 0 || *n > 65535)
          throw BadInput{"--record wants a record number, not " + v, true};
        o.record = long(*n);
      }
    } else {
      o.rest.push_back(a);
    }
  }
  // An explicit --type wins, and the file name is consulted just without one. The command word is
  // checked later, in main.
  if (!o.layout) o.layout = GuessLayout(o.file);
  if (!o.layout) {
    throw BadInput{"cannot tell the record type from the name " + o.file + "; give --type", true};
  }
  return o;
}

int Print(const Options& o) {
  if (!o.rest.empty()) throw BadInput{"print takes no argument \"" + o.rest[0] + "\""};
  std::vector<uint8_t> data;
  if (!ReadFile(o.file, data)) {
    std::cerr << "records: cannot read " << o.file << ": " << std::strerror(errno) << "\n";
    return exitFailure;
  }
  const RecordLayout& layout = *o.layout;
  // Integer division counts complete records: 250 bytes with records of 100 hold 2, and the 50
  // left over are mentioned at the end of a full listing.
  size_t whole = data.size() / layout.size;
  if (o.record && size_t(*o.record) >= whole) {
    std::cerr << "records: " << o.file << " holds " << whole << " whole " << layout.recordName
              << (whole == 1 ? "" : "s") << "; there is no record " << *o.record << "\n";
    return exitFailure;
  }
  if (whole == 0) {
    std::cerr << "records: " << o.file << " is shorter than one " << layout.recordName << " ("
              << data.size() << " of " << layout.size << " bytes)\n";
    return exitFailure;
  }
  std::ostringstream out;
  if (o.record) {
    PrintRecord(out, data.data() + size_t(*o.record) * layout.size, layout);
  } else {
    for (size_t r = 0; r < whole; ++r) {
      // These headers are the lines Create uses to switch records, and it skips the "#" line below
      // as a comment. With --record no header is printed, so that text used as a form fills record
      // 0.
      if (whole > 1) out << (r ? "\n" : "") << "[record " << r << "]\n";
      PrintRecord(out, data.data() + r * layout.size, layout);
    }
    size_t extra = data.size() - whole * layout.size;
    if (extra) out << "# " << extra << " more bytes after the last whole record\n";
  }
  std::cout << out.str();
  return 0;
}

int Create(const Options& o) {
  if (o.record) throw BadInput{"create takes no --record; use [record N] lines in the form"};
  if (o.rest.size() > 1) throw BadInput{"create takes one form file, not \"" + o.rest[1] + "\""};
  std::string formText;
  std::string formName = o.rest.empty() ? "standard input" : o.rest[0];
  if (o.rest.empty()) {
    formText.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(o.rest[0], std::ios::binary);
    if (!in) {
      std::cerr << "records: cannot read the form " << o.rest[0] << ": " << std::strerror(errno)
                << "\n";
      return exitFailure;
    }
    formText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const RecordLayout& layout = *o.layout;
  // Starts with one zeroed record, so an empty form still makes a file and fields the form leaves
  // out are zero.
  std::vector<uint8_t> data(layout.size, 0);
  size_t record = 0;
  std::istringstream lines(formText);
  std::string raw;
  int lineNo = 0;
  while (std::getline(lines, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    try {
      if (line[0] == '[') {
        std::optional<int64_t> n;
        // "[record " and "]" take 9 characters, so a longer line has something between them:
        // "[record 2]" has 10, and substr(8, 1) gives "2".
        if (line.size() > 9 && line.rfind("[record ", 0) == 0 && line.back() == ']') {
          n = ParseNumber(Trim(line.substr(8, line.size() - 9)));
        }
        int64_t number = n.value_or(-1);
        if (number < 0 || number > 65535) throw BadInput{"malformed record line: " + line};
        if (!ManyRecords(layout) && number != 0) {
          throw BadInput{std::string("a ") + layout.recordName + " file holds one record only"};
        }
        record = size_t(number);
        // The buffer grows and never shrinks, so the form may return to an earlier record. With
        // records of 100 bytes, [record 2] makes it 300 and leaves a skipped record 1 zeroed.
        if (data.size() < (record + 1) * layout.size) data.resize((record + 1) * layout.size, 0);
        continue;
      }
      // The address is worked out anew for each line because the resize above may have moved the
      // buffer.
      Assign(data.data() + record * layout.size, layout, line);
    } catch (const BadInput& e) {
      throw BadInput{formName + " line " + std::to_string(lineNo) + ": " + e.message};
    }
  }
  if (data.size() < MinimumFileSize(layout)) data.resize(MinimumFileSize(layout), 0);
  if (!ReplaceFile(o.file, data)) {
    std::cerr << "records: cannot write " << o.file << ": " << std::strerror(errno) << "\n";
    return exitFailure;
  }
  return 0;
}

int Set(const Options& o) {
  if (o.rest.empty()) throw BadInput{"set needs at least one field=value"};
  std::vector<uint8_t> data;
  if (!ReadFile(o.file, data)) {
    std::cerr << "records: cannot read " << o.file << ": " << std::strerror(errno) << "\n";
    return exitFailure;
  }
  const RecordLayout& layout = *o.layout;
  size_t record = o.record ? size_t(*o.record) : 0;
  if (!ManyRecords(layout) && record != 0) {
    throw BadInput{std::string("a ") + layout.recordName + " file holds one record only"};
  }
  // A file that ends before this record is extended with zeros. Bytes after the record stay in the
  // buffer and are written back unchanged.
  size_t end = (record + 1) * layout.size;
  if (data.size() < end) data.resize(end, 0);
  // Assignments apply from left to right, so the last one to a field wins. A bad one throws before
  // ReplaceFile runs, and the file keeps its old contents.
  for (size_t i = 0; i < o.rest.size(); ++i) {
    try {
      Assign(data.data() + record * layout.size, layout, o.rest[i]);
    } catch (const BadInput& e) {
      throw BadInput{"argument " + std::to_string(i + 1) + " (" + o.rest[i] + "): " + e.message};
    }
  }
  if (!ReplaceFile(o.file, data)) {
    std::cerr << "records: cannot write " << o.file << ": " << std::strerror(errno) << "\n";
    return exitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
      Usage();
      return 0;
    }
    Options o = ParseOptions(argc, argv);
    // Each command returns its own exit code, while a BadInput from any of them ends below with
    // exitBadInput.
    if (o.command == "print") return Print(o);
    if (o.command == "create") return Create(o);
    if (o.command == "set") return Set(o);
    throw BadInput{"unknown command \"" + o.command + "\"", true};
  } catch (const BadInput& e) {
    std::cerr << "records: " << e.message << "\n";
    if (e.showUsage) Usage();
    return exitBadInput;
  }
}
