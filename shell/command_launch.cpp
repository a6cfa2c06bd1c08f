/*
 * Starts another program from a running DOS program. ShellRun turns a name into a full path, sends
 * batch files through the command processor, takes redirections out of the arguments and passes
 * the rest to SpawnSwapped, preparing a swap when memory is too short. Paths are resolved by DOS
 * itself, by changing directory and back, so the current directory moves for a moment. The first
 * ShellSetEnv copies the process environment into a heap table, which ShellRun can flatten into a
 * block for the child. That table and the command processor found are shared by all calls until
 * InitShell resets them.
 */
#include "shell/command_launch.h"

#include <cstring>
#include <vector>

#include "comm/comm_utils.h"
#include "pc/cpu.h"
#include "rt/dos_unit.h"
#include "rt/files.h"
#include "shell/program_swap.h"
#include "shell/shell_env.h"
#include "shell/swap_internal.h"

namespace velkan {

using rt::CountedString;

namespace {

using swap::Dos;
using swap::DosFailed;

// CurrentDirectory can return just as much: 64 characters from DOS and a backslash at each end.
constexpr int kMaxDirectory = 66;
constexpr int kMaxCandidate = 81;
constexpr int kMaxTail = 126;
constexpr int kMaxProcessorArguments = 128;

struct CommandProcessor {
  // When arguments is not empty it ends with a space, so more text can be appended directly.
  CountedString path, arguments;
};
CommandProcessor processor;

bool criticalError = false;
// Takes the place of the DOS critical-error handler, so that an unready drive does not prompt the
// user. It only notes the error; ResolvePath turns the note into -6.
void CriticalErrorHandler(pc::Registers& r) {
  criticalError = true;
  r.al = 0;  // ignore
}

uint8_t Up(uint8_t c) {
  return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c;
}
bool Blank(uint8_t c) {
  return c == ' ' || c == '\t';
}
bool Separator(uint8_t c) {
  return c == '\\' || c == '/';
}
bool Delimiter(uint8_t c) {
  // strchr also finds the string's own closing NUL, so a zero character has to be ruled out.
  return std::strchr(";,=+/\"[]|<> \t", c) != nullptr && c != 0;
}

CountedString Cut(const CountedString& s, int n) {
  return s.Length() > n ? rt::Copy(s, 1, n) : s;
}

// A text with a NUL after it in the transfer buffer, for DS:DX.
pc::FarPtr Asciiz(const CountedString& s, uint16_t slot = 0) {
  // Slot 0 is at 400h and slot 1 at 500h, each with room for 255 characters and the NUL. The
  // current directory is read to 700h and the search record to 800h, so none overlap. File reads
  // and writes use the same buffer, so nothing here outlives them.
  pc::FarPtr p = rt::TransferBuffer() + uint16_t(0x400 + slot * 0x100);
  for (int i = 0; i < s.Length(); ++i) *pc::Mem(p + uint16_t(i)) = s[i];
  *pc::Mem(p + s.Length()) = 0;
  return p;
}

CountedString ReadAsciiz(pc::FarPtr p, int max = 255) {
  CountedString s;
  for (int i = 0; i < max; ++i) {
    uint8_t c = pc::PeekB(p + uint16_t(i));
    if (!c) break;
    s.Append(c);
  }
  return s;
}

bool ChangeDirectory(const CountedString& path) {
  pc::FarPtr p = Asciiz(path, 1);
  pc::Registers r;
  r.ah = 0x3B;
  r.ds = p.seg;
  r.dx = p.ofs;
  return !DosFailed(Dos(r));
}

// The drive's current directory as "\DIR\" ("\" for the root); false when unreadable.
bool CurrentDirectory(uint8_t drive, CountedString& dir) {
  pc::FarPtr p = rt::TransferBuffer() + 0x700;
  pc::Registers r;
  r.ah = 0x47;
  // This function counts drives from 1, with 0 for the default drive, while drive counts from 0
  // for A.
  r.dl = uint8_t(drive + 1);
  r.ds = p.seg;
  r.si = p.ofs;
  if (DosFailed(Dos(r))) return false;
  CountedString text = ReadAsciiz(p, 64);
  // DOS leaves out the leading backslash, so "UTIL\BIN" becomes "\UTIL\BIN\" and the root's empty
  // text becomes "\".
  dir = "\\";
  if (!text.Empty()) dir = dir + text + CountedString("\\");
  return true;
}

// DOS does not accept a closing backslash on a directory name, except for the root, which is left
// whole.
CountedString WithoutTrailingSlash(const CountedString& dir) {
  if (dir.Length() > 1 && Separator(dir[dir.Length() - 1]))
    return rt::Copy(dir, 1, dir.Length() - 1);
  return dir;
}

int Resolve(const CountedString& text, uint16_t mode, PathParts& parts, CountedString& full) {
  int i = 0;
  while (i < text.Length() && Blank(text[i])) ++i;
  int flags = 0;
  uint8_t drive;
  if (i + 1 < text.Length() && text[i + 1] == ':') {
    uint8_t letter = Up(text[i]);
    if (letter < 'A' || letter > 'Z') return -4;
    drive = uint8_t(letter - 'A');
    flags |= pathDrive;
    i += 2;
  } else {
    pc::Registers r;
    r.ah = 0x19;
    drive = Dos(r).al;
  }
  parts.drive = CountedString(char('A' + drive)) + CountedString(":");
  // Serves as the directory when none is given, and as the place to return to after the change
  // below.
  CountedString remembered;
  if (!CurrentDirectory(drive, remembered)) return -1;
  parts.directory = remembered;
  // rt::Copy counts from 1 while the indexes here count from 0, hence the + 1.
  CountedString rest = rt::Copy(text, i + 1, 255);
  int lastSep = -1;
  for (int k = 0; k < rest.Length(); ++k)
    if (Separator(rest[k])) lastSep = k;
  bool dirGiven = false;
  if (lastSep >= 0) {
    if (lastSep + 1 > kMaxDirectory) return -5;
    parts.directory = rt::Copy(rest, 1, lastSep + 1);
    dirGiven = true;
    flags |= pathDirectory;
  }
  // Everything after the last separator. Without one, lastSep is -1 and the copy starts at
  // position 1.
  CountedString component = rt::Copy(rest, lastSep + 2, 255);
  parts.name.Clear();
  parts.extension.Clear();
  // A name such as ".TXT" does not count as dots; it is an empty name with an extension.
  bool dots = component == CountedString(".") ||
              (component.Length() >= 2 && component[0] == '.' && component[1] == '.');
  if (dots) {
    for (int k = 0; k < component.Length(); ++k)
      if (component[k] != '.') return -3;
    // "." is the directory itself, and every dot after the first goes one level up.
    CountedString up = component.Length() == 1 ? CountedString(".\\") : CountedString();
    // "..." becomes "..\..\", two levels up.
    for (int k = 1; k < component.Length(); ++k) up = up + CountedString("..\\");
    parts.directory = parts.directory + up;
    if (parts.directory.Length() > kMaxDirectory) return -5;
    dirGiven = true;
    flags |= pathDirectory;
  } else {
    int dot = -1;
    // The first dot divides name and extension, and both are cut to the DOS lengths:
    // "LONGFILENAME.TEXT" gives "LONGFILE" and ".TEX".
    for (int k = 0; k < component.Length(); ++k)
      if (component[k] == '.') {
        dot = k;
        break;
      }
    CountedString name = dot < 0 ? component : rt::Copy(component, 1, dot);
    parts.name = Cut(name, 8);
    if (!parts.name.Empty()) flags |= pathName;
    if (dot >= 0) {
      parts.extension = Cut(rt::Copy(component, dot + 1, 255), 4);
      flags |= pathExtension;
    }
    for (const CountedString* s : {&parts.name, &parts.extension})
      for (int k = 0; k < s->Length(); ++k)
        if ((*s)[k] == '?' || (*s)[k] == '*') flags |= pathWildcards;
  }
  if (dirGiven) {
    // Going there proves that the directory exists, and asking DOS where it is then gives the path
    // without any dots.
    if (!ChangeDirectory(parts.drive + WithoutTrailingSlash(parts.directory))) return -2;
    CountedString canonical;
    bool read = CurrentDirectory(drive, canonical);
    // Done before either result is tested, so a failed read does not leave the program in the
    // other directory.
    bool back = ChangeDirectory(parts.drive + WithoutTrailingSlash(remembered));
    if (!read || !back) return -2;
    parts.directory = canonical;
  }
  if (!(flags & pathWildcards)) {
    if (parts.name.Empty() && parts.extension.Empty()) {
      // The root has no directory entry, so there are no attributes to ask for.
      if (parts.directory == CountedString("\\")) {
        flags |= pathIsDirectory;
      } else {
        pc::FarPtr p = Asciiz(parts.drive + WithoutTrailingSlash(parts.directory));
        pc::Registers r;
        r.ax = 0x4300;
        r.ds = p.seg;
        r.dx = p.ofs;
        r = Dos(r);
        if (DosFailed(r)) return -2;
        // The attributes go into bits 8 to 14 of the flags: a directory's 10h becomes 1000h.
        flags |= (r.cx & 0x7F) << 8;
      }
    } else {
      pc::FarPtr p = Asciiz(parts.drive + parts.directory + parts.name + parts.extension);
      // The search writes its result to the DTA, so it gets one of its own. ResolvePath puts the
      // caller's back.
      pc::FarPtr dta = rt::TransferBuffer() + 0x800;
      pc::Registers d;
      d.ah = 0x1A;
      d.ds = dta.seg;
      d.dx = dta.ofs;
      Dos(d);
      pc::Registers f;
      f.ah = 0x4E;
      // Hidden (2), system (4) and directory (10h) entries are to be found too, not just plain
      // files.
      f.cx = 0x16;
      f.ds = p.seg;
      f.dx = p.ofs;
      f = Dos(f);
      // Finding nothing is no error: the path is still returned, without pathExists.
      if (!DosFailed(f)) {
        uint8_t attr = pc::PeekB(dta + 0x15);
        if (attr & 0x10) {
          // With bit 0 of mode set the caller wants a file, and a directory of that name does not
          // count. Otherwise the name moves into the directory part: "C:\UTIL" becomes directory
          // "\UTIL\" with an empty name.
          if (!(mode & 1)) {
            parts.directory = parts.directory + ReadAsciiz(dta + 0x1E, 13) + CountedString("\\");
            parts.name.Clear();
            parts.extension.Clear();
            flags = (flags & ~(pathName | pathExtension)) | pathDirectory | ((attr & 0x7F) << 8);
          }
        } else {
          flags |= pathExists | ((attr & 0x7F) << 8);
        }
      }
    }
  }
  full = parts.drive + parts.directory + parts.name + parts.extension;
  return flags;
}

// Tests a program candidate as FindProgram does: with an extension the file itself,
// without one .COM, .EXE and .BAT in that order. The kind, or 0.
int TryCandidate(const CountedString& base, const CountedString& extension, CountedString& found) {
  PathParts parts;
  CountedString full;
  if (!extension.Empty()) {
    int flags = Resolve(Cut(base + extension, kMaxCandidate), 1, parts, full);
    if (flags < 0 || !(flags & pathExists)) return 0;
    found = full;
    // Any extension other than .BAT counts as a program, kind 1.
    return UpperString(extension) == CountedString(".BAT") ? 2 : 1;
  }
  static const char* const kExtensions[] = {".COM", ".EXE", ".BAT"};
  for (int k = 0; k < 3; ++k) {
    int flags = Resolve(Cut(base + CountedString(kExtensions[k]), kMaxCandidate), 1, parts, full);
    if (flags >= 0 && (flags & pathExists) && !(flags & pathIsDirectory)) {
      found = full;
      return k == 2 ? 2 : 1;
    }
  }
  return 0;
}

// Looks only while no processor is known, so a change of COMSPEC after a success has no effect
// until InitShell.
void ResolveCommandProcessor() {
  if (!processor.path.Empty()) return;
  CountedString path = ShellGetEnv("COMSPEC");
  processor.arguments.Clear();
  if (!path.Empty()) {
    int i = 0;
    while (i < path.Length() && Blank(path[i])) ++i;
    path = rt::Copy(path, i + 1, 255);
    for (int k = 0; k < path.Length(); ++k) {
      if (!Delimiter(path[k])) continue;
      // The copy starts at the delimiter itself, because it may be the "/" of a switch.
      // "C:\COMMAND.COM /E:512" gives the path "C:\COMMAND.COM" and the arguments "/E:512 ".
      CountedString args = Cut(rt::Copy(path, k + 1, 255), kMaxProcessorArguments);
      path = rt::Copy(path, 1, k);
      int a = 0;
      while (a < args.Length() && Blank(args[a])) ++a;
      args = rt::Copy(args, a + 1, 255);
      if (!args.Empty()) args += ' ';
      processor.arguments = args;
      break;
    }
  }
  // A COMSPEC that is only switches (a host path whose "/" cut it) is as good as none.
  if (!path.Empty()) {
    int kind = FindProgram(path);
    if (kind > 0) {
      processor.path = path;
      return;
    }
    // A COMSPEC that cannot be resolved at all leaves no processor; one that is merely not found
    // falls through to COMMAND.COM.
    if (kind < 0) return;
  }
  processor.arguments.Clear();
  CountedString fallback = "COMMAND.COM";
  if (FindProgram(fallback) > 0) processor.path = fallback;
}

// --- the environment table ---------------------------------------------------------

struct EnvTable {
  // False until the first ShellSetEnv; ShellTableLookup then reports that there is no table to
  // ask.
  bool exists = false;
  uint16_t count = 0;
  // A nil entry is a removed variable or one that got no memory. Its slot stays and readers skip
  // it.
  pc::FarPtr entries;  // count far pointers to CountedStrings
};
EnvTable table;

pc::FarPtr Entry(uint16_t i) {
  return pc::FarPtr::FromDword(pc::PeekL(table.entries + uint16_t(i * 4)));
}
void SetEntry(uint16_t i, pc::FarPtr p) {
  pc::PokeL(table.entries + uint16_t(i * 4), p.AsDword());
}

CountedString EntryText(pc::FarPtr p) {
  CountedString s;
  uint8_t n = pc::PeekB(p);
  for (int i = 0; i < n; ++i) s.Append(pc::PeekB(p + uint16_t(1 + i)));
  return s;
}

// Stores a length byte and then the text, so "A=1" takes 4 bytes. Returns nil when the heap has no
// room.
pc::FarPtr NewEntry(const CountedString& text) {
  pc::FarPtr p;
  if (!GetMemChecked(p, uint16_t(text.Length() + 1))) return pc::kNil;
  pc::PokeB(p, text.Length());
  for (int i = 0; i < text.Length(); ++i) pc::PokeB(p + uint16_t(1 + i), text[i]);
  return p;
}

// The size to free is worked out from the length byte, so an entry's text must be replaced by a
// new entry and not changed in place.
void FreeEntry(pc::FarPtr p) {
  if (p.IsNil()) return;
  FreeMemChecked(p, uint16_t(pc::PeekB(p) + 1));
}

std::vector<CountedString> ProcessEnvironment() {
  std::vector<CountedString> out;
  pc::Registers r;
  r.ah = 0x62;
  uint16_t seg = pc::PeekW(Dos(r).bx, swap::kPspEnvironment);
  // Segment 0 in the PSP means that the process has no environment.
  if (seg == 0) return out;
  uint16_t ofs = 0;
  // The strings follow each other, each closed by a NUL, and an empty one ends the list. The limit
  // of 8000h stops the scan when that end is not found.
  while (ofs < 0x8000 && pc::PeekB(seg, ofs) != 0) {
    CountedString s;
    while (ofs < 0x8000 && pc::PeekB(seg, ofs) != 0) s.Append(pc::PeekB(seg, ofs++));
    ++ofs;
    out.push_back(s);
  }
  return out;
}

bool BuildTable() {
  std::vector<CountedString> env = ProcessEnvironment();
  pc::FarPtr array;
  // An empty environment still gets 4 bytes. ShellSetEnv works out the same size when it frees the
  // array, so the two must agree.
  if (!GetMemChecked(array, uint16_t(env.empty() ? 4 : env.size() * 4))) return false;
  table.exists = true;
  table.entries = array;
  table.count = uint16_t(env.size());
  for (uint16_t i = 0; i < table.count; ++i) SetEntry(i, NewEntry(env[i]));
  return true;
}

bool NameMatches(const CountedString& entry, const CountedString& name) {
  // The "=" has to follow the name directly, so PATH does not match "PATHEXT=...". The length test
  // comes first and keeps the index within the entry.
  if (entry.Length() <= name.Length() || entry[name.Length()] != '=') return false;
  for (int i = 0; i < name.Length(); ++i)
    if (Up(entry[i]) != Up(name[i])) return false;
  return true;
}

}  // namespace

// --- the table's lookups (ShellGetEnv lives with the process environment's) --------

bool ShellTableLookup(const CountedString& name, CountedString& value) {
  // False means that there is no table, not that the name is unknown: a name missing from the
  // table gives true and an empty value.
  if (!table.exists) return false;
  value.Clear();
  for (uint16_t i = 0; i < table.count; ++i) {
    pc::FarPtr p = Entry(i);
    if (p.IsNil()) continue;
    CountedString e = EntryText(p);
    if (!NameMatches(e, name)) continue;
    // Skips the name and the "=", counting from 1: for "PATH=C:\" the value starts at 6.
    value = rt::Copy(e, name.Length() + 2, 255);
    return true;
  }
  return true;
}

// "NAME=value" sets a variable and "NAME=" removes it. The name is stored in capitals; the value
// keeps its case.
void ShellSetEnv(const CountedString& assignment) {
  if (!table.exists && !BuildTable()) return;
  int eq = rt::Pos("=", assignment);
  if (eq == 0) return;
  CountedString text = assignment;
  for (int i = 0; i < eq; ++i) text[i] = Up(text[i]);
  CountedString name = rt::Copy(text, 1, eq - 1);
  bool hasValue = text.Length() > eq;
  for (uint16_t i = 0; i < table.count; ++i) {
    pc::FarPtr p = Entry(i);
    if (p.IsNil() || !NameMatches(EntryText(p), name)) continue;
    FreeEntry(p);
    SetEntry(i, hasValue ? NewEntry(text) : pc::kNil);
    return;
  }
  if (!hasValue) return;
  pc::FarPtr entry = NewEntry(text);
  if (entry.IsNil()) return;
  pc::FarPtr grown;
  // The larger array is filled before the old one is freed, so when memory runs out the table
  // stays as it was.
  if (!GetMemChecked(grown, uint16_t((table.count + 1) * 4))) {
    FreeEntry(entry);
    return;
  }
  std::memcpy(pc::Mem(grown), pc::Mem(table.entries), table.count * 4u);
  FreeMemChecked(table.entries, uint16_t(table.count == 0 ? 4 : table.count * 4));
  table.entries = grown;
  SetEntry(table.count, entry);
  ++table.count;
}

int ResolvePath(const CountedString& path, uint16_t mode, PathParts& parts,
                CountedString& fullPath) {
  // A critical error (drive not ready and the like) is ignored and remembered.
  pc::FarPtr oldHandler = pc::GetVector(0x24);
  pc::Registers g;
  // Resolve sets a DTA of its own, so the caller's address is fetched here and restored at the
  // end.
  g.ah = 0x2F;
  g = Dos(g);
  pc::FarPtr oldDta(g.es, g.bx);
  criticalError = false;
  pc::SetVector(0x24, pc::ProgramRoutine(CriticalErrorHandler));
  fullPath.Clear();
  int flags = Resolve(path, mode, parts, fullPath);
  // Overrides even a result that looks good, because a DOS call whose error was ignored may have
  // returned nothing usable.
  if (criticalError) flags = -6;
  if (flags < 0) fullPath.Clear();
  pc::SetVector(0x24, oldHandler);
  pc::Registers d;
  d.ah = 0x1A;
  d.ds = oldDta.seg;
  d.dx = oldDta.ofs;
  Dos(d);
  return flags;
}

// Returns 1 for a program, 2 for a batch file, 3 for the command processor (an empty name), 0 when
// nothing is found, or a negative code. From the point where the path resolves, name holds a full
// path, even if the result is 0.
int FindProgram(CountedString& name) {
  if (name.Empty()) return processor.path.Empty() ? -7 : 3;
  PathParts parts;
  CountedString full;
  int flags = ResolvePath(name, 1, parts, full);
  if (flags < 0) return flags;
  if ((flags & pathWildcards) || !(flags & pathName)) return -3;
  name = full;
  CountedString found;
  CountedString base = parts.drive + parts.directory + parts.name;
  int kind = TryCandidate(base, parts.extension, found);
  // The current directory has been tried by now. PATH is searched only for a bare name, one
  // without drive or directory.
  if (kind == 0 && !(flags & (pathDrive | pathDirectory))) {
    CountedString path = ShellGetEnv("PATH");
    int start = 0;
    while (kind == 0 && start < path.Length()) {
      int end = start;
      while (end < path.Length() && path[end] != ';') ++end;
      // For "C:\DOS;D:\BIN" start is 0 and end 6, which copies "C:\DOS"; the next start, 7, is
      // past the semicolon.
      CountedString element = rt::Copy(path, start + 1, end - start);
      start = end + 1;
      if (element.Empty()) continue;
      if (!Separator(element[element.Length() - 1])) element += '\\';
      kind = TryCandidate(element + parts.name, parts.extension, found);
    }
  }
  if (kind > 0) name = found;
  return kind;
}

// Tries TMP, TEMP, the current directory and the root in that order, and takes the first existing
// directory that is not read-only. The result ends with a backslash, so a file name can be
// appended.
bool FindSwapDirectory(CountedString& directory) {
  CountedString candidates[4] = {ShellGetEnv("TMP"), ShellGetEnv("TEMP"), ".\\", "\\"};
  for (CountedString& c : candidates) {
    c = Cut(c, kMaxCandidate);
    if (c.Empty()) continue;
    PathParts parts;
    CountedString full;
    // Mode 0 lets "C:\TEMP" without a closing backslash be recognised as a directory.
    int flags = ResolvePath(c, 0, parts, full);
    if (flags < 0 || !(flags & pathIsDirectory) || (flags & pathReadOnly)) continue;
    directory = parts.drive + parts.directory;
    return true;
  }
  return false;
}

void FreeRedirections(pc::FarPtr names[3]) {
  for (int i = 0; i < 3; ++i) {
    if (names[i].IsNil()) continue;
    // Counts the text again to get the size it was allocated with, its length and the NUL.
    uint16_t n = 0;
    while (pc::PeekB(names[i] + n) != 0) ++n;
    FreeMemChecked(names[i], uint16_t(n + 1));
  }
}

// start is the index of the first "<" or ">". "<" sets names[0], ">" names[1] and ">&" names[2]; a
// second ">" means append and is kept as a ">" before the name. "a.txt >>log <in" leaves "a.txt ",
// with ">log" in names[1] and "in" in names[0]. On false some names may already be set, and the
// caller frees them.
bool ParseRedirections(CountedString& arguments, int start, pc::FarPtr names[3]) {
  int i = start;
  for (;;) {
    if (i >= arguments.Length()) return false;
    int stream;
    uint8_t c = arguments[i++];
    if (c == '<') {
      stream = 0;
    } else {
      stream = 1;
      if (i < arguments.Length() && arguments[i] == '&') {
        stream = 2;
        ++i;
      }
    }
    bool append = false;
    if (stream != 0 && i < arguments.Length() && arguments[i] == '>') {
      append = true;
      ++i;
    }
    while (i < arguments.Length() && Blank(arguments[i])) ++i;
    int from = i;
    while (i < arguments.Length() && !Delimiter(arguments[i])) ++i;
    // Refuses a missing file name and a second redirection of the same stream.
    if (i == from || !names[stream].IsNil()) return false;
    CountedString name = rt::Copy(arguments, from + 1, i - from);
    if (append) name = CountedString(">") + name;
    pc::FarPtr text;
    if (!GetMemChecked(text, uint16_t(name.Length() + 1))) return false;
    for (int k = 0; k < name.Length(); ++k) pc::PokeB(text + uint16_t(k), name[k]);
    pc::PokeB(text + name.Length(), 0);
    names[stream] = text;
    while (i < arguments.Length() && Blank(arguments[i])) ++i;
    if (i < arguments.Length() && (arguments[i] == '<' || arguments[i] == '>')) continue;
    // Everything from the first redirection on is cut, so the program's own arguments have to
    // stand before it.
    arguments = rt::Copy(arguments, 1, start);
    return true;
  }
}

namespace {

// DOS before 3: the directory and VELKAN.SWP, changed while such a file exists. The
// change never makes a character past "Z": a "Z" carries to the left.
bool Dos2SwapName(const CountedString& directory, CountedString& name) {
  name = Cut(directory + CountedString("VELKAN.SWP"), kMaxCandidate);
  // Characters before this index belong to the directory and are not changed.
  int first = directory.Length();
  for (int guard = 0; guard < 100000; ++guard) {
    PathParts parts;
    CountedString full;
    // Looked up as a directory search would, so that a folder of that name is seen.
    int flags = ResolvePath(name, 0, parts, full);
    if (flags < 0) return false;
    if (!(flags & pathExists) && !(flags & pathIsDirectory)) return true;
    // Finds the rightmost character that can still go up. The extension runs SWP, SWQ and on to
    // SWZ, then SXZ, since a Z stays as it is.
    int pos = name.Length() - 1;
    while (pos >= first && (name[pos] >= 'Z' || name[pos] == '.')) --pos;
    if (pos < first) return false;
    name[pos] = uint8_t(name[pos] + 1);
  }
  return false;
}

}  // namespace

ShellResult ShellRun(const CountedString& programIn, const CountedString& argumentsIn,
                     SwapOptions options, uint16_t neededParagraphs, bool newEnvironment) {
  ResolveCommandProcessor();
  CountedString program = programIn, arguments = argumentsIn;
  int kind = FindProgram(program);
  // The negative code is carried in the result as a positive number, so -3 adds 3 to
  // shellNotFound.
  if (kind <= 0) return ShellResult(shellNotFound | uint16_t(-kind));
  if (kind == 2 || kind == 3) {
    if (processor.path.Empty()) return shellNoCommandProcessor;
    // A batch file cannot be executed by DOS itself. C:\GO.BAT with the argument x becomes the
    // processor's arguments "/c C:\GO.BAT x".
    if (kind == 2)
      arguments =
          processor.arguments + CountedString("/c ") + program + CountedString(" ") + arguments;
    else
      arguments = processor.arguments + arguments;
    program = processor.path;
  }
  pc::FarPtr names[3] = {pc::kNil, pc::kNil, pc::kNil};
  // Finds only the first redirection; ParseRedirections takes the others that follow it.
  for (int i = 0; i < arguments.Length(); ++i) {
    if (arguments[i] != '<' && arguments[i] != '>') continue;
    if (!ParseRedirections(arguments, i, names)) {
      FreeRedirections(names);
      return shellBadRedirection;
    }
    break;
  }
  // Tested after the redirections are gone, so they do not count towards the limit.
  if (arguments.Length() > kMaxTail) {
    FreeRedirections(names);
    return shellTailTooLong;
  }

  pc::FarPtr block;
  uint16_t blockLength = 0;
  if (newEnvironment && table.exists) {
    // Starts at 1 for the NUL that ends the list; each entry adds its text and a NUL. "A=1" and
    // "B=22" need 1 + 4 + 5 = 10 bytes.
    uint32_t length = 1;
    for (uint16_t i = 0; i < table.count; ++i)
      if (!Entry(i).IsNil()) length += pc::PeekB(Entry(i)) + 1u;
    if (length > 0x7FFF || !GetMemChecked(block, uint16_t(length))) {
      FreeRedirections(names);
      return shellNoHeapForEnvironment;
    }
    uint16_t at = 0;
    for (uint16_t i = 0; i < table.count; ++i) {
      pc::FarPtr e = Entry(i);
      if (e.IsNil()) continue;
      uint8_t n = pc::PeekB(e);
      for (uint8_t k = 0; k < n; ++k) pc::PokeB(block + at++, pc::PeekB(e + uint16_t(1 + k)));
      pc::PokeB(block + at++, 0);
    }
    pc::PokeB(block + at, 0);
    blockLength = uint16_t(length);
  }

  ShellResult result = 0;
  SwapOptions spawnOptions = options;
  bool ready = true;
  if (options == 0) {
    spawnOptions = kChainMode;
  } else {
    pc::Registers m;
    m.ah = 0x48;
    // No block of FFFFh paragraphs can be had, so the call fails and returns the size of the
    // largest free block in BX.
    m.bx = 0xFFFF;
    m = Dos(m);
    // With enough memory free the child runs beside this program and no swap is prepared.
    if (neededParagraphs < m.bx) {
      spawnOptions = kNoSwap;
    } else {
      CountedString swapName;
      if (options & optSwapFile) {
        CountedString dir;
        if (!FindSwapDirectory(dir)) {
          // Without a usable directory only the swap file is given up; the other swap options
          // still stand.
          options &= ~optSwapFile;
        } else {
          if (rt::DosMajor(rt::DosVersion()) < 3) {
            if (!Dos2SwapName(dir, swapName)) options &= ~optSwapFile;
          } else {
            // Hidden, the unique file is the door's scratch: private, and removed by the
            // next door to swap in that folder when this one was killed while out.
            swapName = dir;
            options |= optUniqueSwapFile | optHiddenSwapFile;
          }
        }
      }
      // Without a block of its own, the child gets this process's environment.
      if (blockLength == 0) options |= optInheritEnvironment;
      int r = PrepareSwap(options, swapName);
      if (r < 0) {
        result = ShellResult(shellSwapPrepareFailed | uint16_t(-r));
        ready = false;
      }
      spawnOptions = options;
    }
  }
  if (ready)
    result = SpawnSwapped(spawnOptions, program, arguments, blockLength, block, names[0], names[1],
                          names[2]);
  // The block and the names are handed to SpawnSwapped, so they are freed only after it returns.
  // This point is also reached when the swap could not be prepared.
  if (!block.IsNil()) FreeMemChecked(block, blockLength);
  FreeRedirections(names);
  return result;
}

CountedString CommandProcessorPath() {
  return processor.path;
}
CountedString CommandProcessorArguments() {
  return processor.arguments;
}

// Frees nothing, so it belongs where the heap holds no table yet.
void InitShell() {
  table = EnvTable();
  processor = CommandProcessor();
}

}  // namespace velkan
