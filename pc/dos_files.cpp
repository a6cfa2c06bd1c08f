// DOS's file services over host folders: paths and drives, handles, directories,
// find first/next, create-unique, sharing modes and record locks.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "pc/clock.h"
#include "pc/dos_internal.h"

namespace pc::dos {

namespace {

// AttrOf produces directory, archive, read-only and hidden from host information. The system and
// volume bits matter only when a program asks for them in a search or tries to set them.
constexpr uint8_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04,
                  kAttrVolume = 0x08, kAttrDir = 0x10, kAttrArchive = 0x20;

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// --- job file table --------------------------------------------------------------

FarPtr Jft(uint16_t psp) { return FarPtr::FromDword(RawL((uint32_t(psp) << 4) + psp::kJftPtr)); }
// A size field of zero counts as the default 20 entries, so a PSP whose field was left empty still
// has a usable table.
uint16_t JftSize(uint16_t psp) {
  uint16_t n = RawW((uint32_t(psp) << 4) + psp::kJftSize);
  return n ? n : psp::kHandles;
}
// Follows the table pointer in the PSP, so a table that has been moved elsewhere works too. The
// reference points into the program's memory: assigning to it changes the handle. There is no
// bounds check here, so h must be below JftSize.
uint8_t& JftEntry(uint16_t psp, uint16_t h) { return *Mem(Jft(psp) + h); }

// Takes the lowest free handle, which programs rely on when they close a standard handle and then
// open or duplicate another to redirect it. The result is -1 when the table is full.
int FreeHandle() {
  uint16_t psp = S().psp;
  for (uint16_t h = 0; h < JftSize(psp); ++h)
    if (JftEntry(psp, h) == 0xFF) return h;
  return -1;
}

// Entries 0-4 belong to the standard devices set up by ResetFiles, so the search starts at 5. The
// entry found is not reserved: refs stays 0 until the caller fills it, and an open that fails
// later leaves it available.
int NewEntry() {
  auto& sft = S().sft;
  for (size_t i = 5; i < sft.size(); ++i)
    if (sft[i].refs == 0) return int(i);
  if (sft.size() >= kMaxOpenFiles) return -1;
  sft.emplace_back();
  return int(sft.size() - 1);
}

// Several handles, in one process or in parent and child, can share an entry, so the host
// descriptor is closed only with the last reference. Device entries are not cleared, which keeps
// the kinds of entries 0-4 for a later StandardJft.
void Release(uint8_t index) {
  auto& sft = S().sft;
  if (index >= sft.size() || sft[index].refs == 0) return;
  OpenFile& f = sft[index];
  if (--f.refs == 0 && f.kind == Kind::kFile && Files()) {
    Files()->Close(f.fd);
    f = OpenFile();
  }
}

// --- time stamps -----------------------------------------------------------------

void DosStamp(int64_t localMicros, uint16_t& time, uint16_t& date) {
  DateTime t = FromMicros(localMicros);
  // DOS dates begin in 1980; anything earlier becomes midnight on 1 January 1980, date word 0021h.
  if (t.year < 1980) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  // The year has seven bits, so years after 2107 are held at 127; the month and day are still the
  // real ones.
  uint16_t y = uint16_t(t.year > 2107 ? 127 : t.year - 1980);
  // For 15 March 2024 this is 44 << 9 | 3 << 5 | 15 = 586Fh. A time of 13:45:30 gives 13 << 11 |
  // 45 << 5 | 15 = 6DAFh; seconds are stored halved, so an odd second is rounded down.
  date = uint16_t((y << 9) | (t.month << 5) | t.day);
  time = uint16_t((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}

// The reverse of DosStamp. A program can pass any bit pattern, so each field is brought into
// range: month 0 becomes 1, and a seconds field of 31, which would mean 62, becomes 59.
int64_t FromStamp(uint16_t time, uint16_t date) {
  DateTime t;
  t.year = uint16_t(1980 + (date >> 9));
  t.month = uint8_t(std::clamp((date >> 5) & 15, 1, 12));
  t.day = uint8_t(std::clamp(date & 31, 1, 31));
  t.hour = uint8_t(std::min(time >> 11, 23));
  t.minute = uint8_t(std::min((time >> 5) & 63, 59));
  t.second = uint8_t(std::min((time & 31) * 2, 59));
  return ToMicros(t);
}

// --- names -----------------------------------------------------------------------

bool IsDeviceName(const std::string& name, Kind& kind) {
  // The extension is ignored, as DOS does: "nul.txt" is still the NUL device.
  std::string base = Upper(name.substr(0, name.find('.')));
  // AUX and PRN behave like NUL here: reads give end of file at once and writes are accepted and
  // dropped.
  if (base == "NUL" || base == "AUX" || base == "PRN") {
    kind = Kind::kNul;
    return true;
  }
  if (base == "CON") {
    kind = Kind::kCon;
    return true;
  }
  return false;
}

// The name as a DTA shows it: upper-case when it is a proper 8.3 name; a longer
// host name that still fits 12 characters is given as it is.
bool DtaName(const std::string& host, std::string& out) {
  size_t dot = host.rfind('.');
  std::string base = dot == std::string::npos ? host : host.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : host.substr(dot + 1);
  // A second dot or a space rules out the 8.3 form, and so does a leading dot, because the base is
  // then empty.
  bool fits = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
              base.find('.') == std::string::npos && host.find(' ') == std::string::npos;
  if (fits) {
    out = Upper(host);
    return true;
  }
  // Twelve characters is 8 + 1 + 3, what the DTA's 13-byte name field holds besides its
  // terminator. ".bashrc" passes here unchanged; a longer name is refused and left to FindFirst.
  if (host.size() > 12) return false;
  out = host;
  return true;
}

// '*' takes any run, '?' one character (or none at the end of a name part).
bool Glob(const char* p, const char* n) {
  while (*p) {
    if (*p == '*') {
      ++p;
      if (!*p) return true;
      // Tries the rest of the pattern at each position, the end of the name included, so '*' can
      // also stand for nothing.
      for (;; ++n) {
        if (Glob(p, n)) return true;
        if (!*n) return false;
      }
    }
    if (*p == '?') {
      ++p;
      if (*n) ++n;
      continue;
    }
    if (!*n || std::toupper(uint8_t(*p)) != std::toupper(uint8_t(*n))) return false;
    ++p;
    ++n;
  }
  return !*n;
}

void SplitExt(const std::string& s, std::string& base, std::string& ext) {
  size_t dot = s.rfind('.');
  base = dot == std::string::npos ? s : s.substr(0, dot);
  ext = dot == std::string::npos ? "" : s.substr(dot + 1);
}

// Name and extension are matched apart, as DOS does. "*.*" therefore finds "README", whose
// extension is empty, while "*" alone has an empty extension pattern and finds only names without
// one.
bool Matches(const std::string& pattern, const std::string& name) {
  std::string pb, pe, nb, ne;
  SplitExt(pattern, pb, pe);
  SplitExt(name, nb, ne);
  return Glob(pb.c_str(), nb.c_str()) && Glob(pe.c_str(), ne.c_str());
}

uint8_t AttrOf(const std::string& name, const HostFileInfo& info) {
  uint8_t a = info.isDir ? kAttrDir : kAttrArchive;
  if (info.readOnly && !info.isDir) a |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') a |= kAttrHidden;
  return a;
}

// --- find first / next -----------------------------------------------------------

struct FoundEntry {
  std::string name;
  uint8_t attr;
  HostFileInfo info;
};
// A snapshot of the matches taken by FindFirst. Files created or deleted while the program walks
// through it do not disturb the walk.
struct Search {
  std::vector<FoundEntry> entries;
  size_t next = 0;
};
// Keyed by the number FindFirst stores in the DTA. A program can keep several searches going at
// once, each in its own DTA.
std::map<uint32_t, Search> searches;
uint32_t nextSearchId = 1;
// Programs often abandon a search before its end, and nothing tells DOS about it, so the table
// needs a limit.
constexpr size_t kMaxSearches = 128;
// Lies in the first 21 bytes of the DTA, which DOS keeps for itself; the number takes bytes
// 0Dh-10h.
constexpr uint16_t kDtaSearchId = 0x0D;

// Writes from offset 15h on and leaves the bytes before it alone, because the search number there
// must survive for the next call.
void FillDta(FarPtr dta, const FoundEntry& e) {
  uint32_t lin = dta.Linear();
  *Mem(lin + 0x15) = e.attr;
  uint16_t time, date;
  DosStamp(e.info.modifiedLocalMicros, time, date);
  SetRawW(lin + 0x16, time);
  SetRawW(lin + 0x18, date);
  SetRawL(lin + 0x1A, e.info.isDir ? 0 : e.info.size);
  // Clearing all 13 bytes first keeps the name terminated even at 12 characters. A longer name
  // found by its exact spelling is cut: LONGFILENAME.TXT shows as LONGFILENAME.
  for (int i = 0; i < 13; ++i) *Mem(lin + 0x1E + i) = 0;
  for (size_t i = 0; i < e.name.size() && i < 12; ++i) *Mem(lin + 0x1E + i) = uint8_t(e.name[i]);
}

uint16_t FindNextIn(FarPtr dta) {
  uint32_t id = RawL(dta.Linear() + kDtaSearchId);
  auto it = searches.find(id);
  if (it == searches.end()) return 0x12;
  Search& s = it->second;
  // The search is dropped when a call finds nothing left, not when its last entry is handed out.
  // Further calls then miss in the map and get 12h as well.
  if (s.next >= s.entries.size()) {
    searches.erase(it);
    return 0x12;
  }
  FillDta(dta, s.entries[s.next++]);
  return 0;
}

uint16_t FindFirst(const std::string& spec, uint8_t attr, FarPtr dta) {
  DosPath p;
  if (uint16_t c = ParsePath(spec, p)) return c;
  // The root has no last part to use as a pattern.
  if (p.parts.empty()) return 0x03;
  std::string pattern = p.parts.back();
  p.parts.pop_back();
  std::string dir;
  if (uint16_t c = HostPathOf(p, dir)) return c;
  std::vector<HostDirEntry> list;
  if (uint16_t c = Files()->List(dir, list)) return c;
  Search s;
  // A search for the volume label alone finds none: host folders have no label.
  if (attr != kAttrVolume) {
    for (const HostDirEntry& e : list) {
      FoundEntry f;
      if (!DtaName(e.name, f.name)) {
        // A long host name is still found when asked for by its whole name, so a
        // program's test for a file it is about to open agrees with the open itself.
        if (pattern.find_first_of("*?") != std::string::npos || Upper(pattern) != Upper(e.name))
          continue;
        // In upper case and uncut, so the Matches test below compares it with the whole pattern.
        f.name = Upper(e.name);
      }
      f.attr = AttrOf(e.name, e.info);
      f.info = e.info;
      // Hidden, system and directory entries appear only if asked for; read-only and archive
      // exclude nothing. With attr 0 a directory gives 10h & 16h & FFh = 10h and is skipped; with
      // attr 10h it stays, along with the ordinary files.
      if (f.attr & (kAttrHidden | kAttrSystem | kAttrDir) & ~attr) continue;
      if (!Matches(pattern, f.name)) continue;
      s.entries.push_back(f);
    }
  }
  // Makes the order independent of how the host lists the folder.
  std::sort(s.entries.begin(), s.entries.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  // Returning before the DTA is touched leaves its old contents intact when nothing matches.
  if (s.entries.empty()) return 0x12;
  uint32_t lin = dta.Linear();
  for (int i = 0; i < 0x15; ++i) *Mem(lin + i) = 0;
  *Mem(lin) = uint8_t(p.drive + 1);
  std::string up = Upper(pattern);
  // The pattern is copied as typed, not spread into 8 + 3 fields. FindNextIn does not read it; it
  // goes by the search number alone.
  for (int i = 0; i < 11; ++i) *Mem(lin + 1 + i) = i < int(up.size()) ? uint8_t(up[i]) : ' ';
  *Mem(lin + 0x0C) = attr;
  // Removes the lowest number, normally the oldest search. If its program comes back to it, find
  // next reports no more files.
  if (searches.size() >= kMaxSearches) searches.erase(searches.begin());
  uint32_t id = nextSearchId++;
  // Zero is skipped when the counter wraps, so a cleared DTA does not name a search.
  if (nextSearchId == 0) nextSearchId = 1;
  SetRawL(lin + kDtaSearchId, id);
  searches[id] = std::move(s);
  return FindNextIn(dta);
}

// --- opening ---------------------------------------------------------------------

enum class How { kOpen, kCreate, kCreateNew };

uint16_t OpenFileAt(const std::string& name, uint8_t mode, How how, uint16_t attr,
                    uint16_t& handle) {
  // Bits 0-2 are the access and bits 4-6 the sharing mode: 42h means read/write, deny none. Bit 7,
  // no-inherit, is not checked here but stays in the entry's mode for InheritJft.
  uint8_t access = mode & 7, share = (mode >> 4) & 7;
  if (access > 2 || share > 4) return 0x0C;
  DosPath p;
  if (uint16_t c = ParsePath(name, p)) return c;
  if (p.parts.empty()) return how == How::kOpen ? 0x02 : 0x05;
  // Both tables are checked before the host is touched, so running out of handles cannot leave a
  // file created or emptied behind.
  int slot = FreeHandle();
  if (slot < 0) return 0x04;
  int index = NewEntry();
  if (index < 0) return 0x04;
  OpenFile& f = S().sft[size_t(index)];
  Kind kind;
  // Only the last part is looked at, before any host path is resolved, so CON opens in any folder,
  // even one that does not exist.
  if (IsDeviceName(p.parts.back(), kind)) {
    f = OpenFile();
    f.kind = kind;
    f.refs = 1;
    f.mode = mode;
    JftEntry(S().psp, uint16_t(slot)) = uint8_t(index);
    handle = uint16_t(slot);
    return 0;
  }
  HostFiles* hf = Files();
  std::string host;
  if (uint16_t c = HostPathOf(p, host)) return c;
  HostFileInfo info;
  bool exists = hf->Info(host, info) == 0;
  if (exists && info.isDir) return 0x05;
  if (how == How::kOpen && !exists) return 0x02;
  if (how == How::kCreateNew && exists) return 0x50;
  // A read-only file may be opened for reading, but neither for writing nor to be created anew.
  if (exists && info.readOnly && (access != 0 || how != How::kOpen)) return 0x05;
  HostAccess ha = access == 0 ? HostAccess::kRead
                  : access == 1 ? HostAccess::kWrite
                                : HostAccess::kReadWrite;
  HostCreate hc = how == How::kOpen     ? HostCreate::kOpenExisting
                  : how == How::kCreate ? HostCreate::kCreateOrOpen
                                        : HostCreate::kCreateNew;
  int fd = -1;
  if (uint16_t c = hf->Open(host, ha, hc, (attr & kAttrReadOnly) != 0, fd)) return c;
  // Compatibility mode is treated as deny-none: the processes here are separate
  // programs, and FCB-era compatibility semantics would only refuse them.
  ShareClaim claim;
  claim.reads = access != 1;
  claim.writes = access != 0;
  // Sharing mode 1 denies both, 2 denies writing, 3 denies reading, 4 denies nothing.
  claim.denyRead = share == 1 || share == 3;
  claim.denyWrite = share == 1 || share == 2;
  if (uint16_t c = hf->ClaimShare(fd, claim)) {
    hf->Close(fd);
    return c;
  }
  // The file is emptied only once the share claim has succeeded; doing it at the open would
  // destroy the contents of a file that another process holds with a deny mode.
  if (how == How::kCreate) {
    int64_t pos;
    hf->Seek(fd, 0, 0, pos);
    hf->TruncateHere(fd);
  }
  // The entry is filled and the handle published last, so none of the error returns above has
  // anything to undo in the tables.
  f = OpenFile();
  f.kind = Kind::kFile;
  f.fd = fd;
  f.refs = 1;
  f.mode = mode;
  f.drive = p.drive;
  f.hostPath = host;
  JftEntry(S().psp, uint16_t(slot)) = uint8_t(index);
  handle = uint16_t(slot);
  return 0;
}

// Callers with no result to give pass r.ax itself, which leaves AX as it was on success.
void Answer(Registers& r, uint16_t code, uint16_t ax) {
  if (code == 0x20) {
    FailAs(r, 0x05, 0x20);  // what SHARE gives a handle open
  } else if (code) {
    Fail(r, code);
  } else {
    r.ax = ax;
    Ok(r);
  }
}

// --- transfers -------------------------------------------------------------------

void StdWrite(Kind kind, const uint8_t* p, uint32_t n) {
  // A sink receives standard output, standard error and CON alike. Without one, CON goes to host
  // descriptor 1 together with standard output.
  if (S().sink) {
    S().sink(p, n);
    return;
  }
  if (HostFiles* hf = Files()) {
    uint32_t put;
    hf->Write(kind == Kind::kStderr ? 2 : 1, p, n, put);
  }
}

uint16_t ReadHandle(uint16_t handle, FarPtr to, uint16_t n, uint16_t& got) {
  got = 0;
  OpenFile* f = FileOf(handle);
  if (!f) return 0x06;
  // A count of 0 from a successful read means end of file to a program, which is what NUL should
  // give.
  if (f->kind == Kind::kNul || n == 0) return 0;
  if (f->kind == Kind::kStdout || f->kind == Kind::kStderr) return 0x05;
  if (f->kind == Kind::kFile && (f->mode & 7) == 1) return 0x05;
  std::vector<uint8_t> buf(n);
  uint32_t g = 0;
  // Standard input and CON both read host descriptor 0.
  int fd = f->kind == Kind::kFile ? f->fd : 0;
  if (uint16_t c = Files()->Read(fd, buf.data(), n, g)) return c;
  uint32_t lin = to.Linear();
  // Copies only what arrived, so after a short read the rest of the program's buffer is unchanged.
  for (uint32_t i = 0; i < g; ++i) *Mem(lin + i) = buf[i];
  got = uint16_t(g);
  return 0;
}

uint16_t WriteHandle(uint16_t handle, FarPtr from, uint16_t n, uint16_t& put) {
  put = 0;
  OpenFile* f = FileOf(handle);
  if (!f) return 0x06;
  std::vector<uint8_t> buf(n);
  uint32_t lin = from.Linear();
  for (uint32_t i = 0; i < n; ++i) buf[i] = *Mem(lin + i);
  switch (f->kind) {
    case Kind::kNul: put = n; return 0;
    case Kind::kStdin: return 0x05;
    case Kind::kStdout:
    case Kind::kStderr:
    case Kind::kCon:
      if (n) StdWrite(f->kind, buf.data(), n);
      put = n;
      return 0;
    case Kind::kFile: break;
  }
  // Checked for files alone: the devices have been answered above, and NUL takes writes whatever
  // mode it was opened with.
  if ((f->mode & 7) == 0) return 0x05;
  f->written = true;
  // In DOS a write of zero bytes sets the file's length to the current position, so it must not be
  // treated as nothing to do.
  if (n == 0) return Files()->TruncateHere(f->fd);
  uint32_t p = 0;
  if (uint16_t c = Files()->Write(f->fd, buf.data(), n, p)) return c;
  // May be less than n; programs compare it with the count they asked for to notice a full disk.
  put = uint16_t(p);
  return 0;
}

// --- directories -----------------------------------------------------------------

std::vector<std::string> PartsOfHost(uint8_t drive, const std::string& host) {
  // Turns a host path back into DOS parts relative to the drive's folder: with the drive at
  // /srv/c, /srv/c/GAMES/NEW becomes GAMES, NEW. A path outside the folder gives no parts, which
  // means the root.
  std::string root = S().config.drives[drive];
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string rest = host;
  if (root == "/") {
    rest = host;
  } else if (host.compare(0, root.size(), root) == 0) {
    rest = host.substr(root.size());
  } else {
    return {};
  }
  std::vector<std::string> parts;
  std::string cur;
  for (char c : rest) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

uint16_t DirOf(const std::string& path, DosPath& p, std::string& host, bool mustExist) {
  if (uint16_t c = ParsePath(path, p)) return c;
  if (uint16_t c = HostPathOf(p, host)) return c;
  if (mustExist) {
    HostFileInfo info;
    if (Files()->Info(host, info) != 0 || !info.isDir) return 0x03;
  }
  return 0;
}

// Drive numbers in registers count from 1 for A:, with 0 for the current drive, while the tables
// count from 0.
uint16_t DriveArg(uint8_t dl, uint8_t& drive) {
  drive = dl == 0 ? S().drive : uint8_t(dl - 1);
  if (drive >= 26 || S().config.drives[drive].empty()) return 0x0F;
  return 0;
}

std::string UniqueName() {
  static uint32_t counter = 0;
  // The counter makes two calls within the same clock tick differ. Names can still collide with
  // existing files, so function 5Ah creates with kCreateNew and tries again.
  uint64_t v = uint64_t(ClockMicros()) ^ (uint64_t(++counter) * 0x9E3779B1u);
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(hex[(v >> (i * 4 + 3)) & 15]);
  return s;
}

}  // namespace

// --- shared with the rest of DOS -------------------------------------------------

OpenFile* FileOf(uint16_t handle) {
  // Every handle a program passes in goes through here. The table lies in the program's own memory
  // and may hold any byte, so the entry number is checked against the table size and the reference
  // count as well as FFh.
  uint16_t psp = S().psp;
  if (psp == 0 || handle >= JftSize(psp)) return nullptr;
  uint8_t b = JftEntry(psp, handle);
  auto& sft = S().sft;
  if (b == 0xFF || b >= sft.size() || sft[b].refs == 0) return nullptr;
  return &sft[b];
}

// The order is the DOS order of handles 0-4: input, output, error, AUX, PRN. StandardJft maps
// handle h to entry h, so entries must not be moved. References stay at 0 until it runs.
void ResetFiles() {
  searches.clear();
  auto& sft = S().sft;
  sft.assign(5, OpenFile());
  sft[0].kind = Kind::kStdin;
  sft[1].kind = Kind::kStdout;
  sft[1].mode = 1;
  sft[2].kind = Kind::kStderr;
  sft[2].mode = 1;
  sft[3].kind = Kind::kNul;
  sft[3].mode = 2;
  sft[4].kind = Kind::kNul;
  sft[4].mode = 1;
}

void StandardJft(uint16_t psp) {
  for (uint8_t h = 0; h < 5; ++h) {
    JftEntry(psp, h) = h;
    S().sft[h].refs++;
  }
}

// Parent and child share the entry, and with it the file position; the added reference keeps the
// file open for one when the other closes it. The child's table pointer and size must already be
// set, since JftEntry reads them.
void InheritJft(uint16_t child, uint16_t parent) {
  auto& sft = S().sft;
  uint16_t n = std::min(JftSize(child), JftSize(parent));
  for (uint16_t h = 0; h < n; ++h) {
    uint8_t b = JftEntry(parent, h);
    if (b == 0xFF || b >= sft.size() || sft[b].refs == 0 || (sft[b].mode & 0x80)) {
      JftEntry(child, h) = 0xFF;
      continue;
    }
    JftEntry(child, h) = b;
    sft[b].refs++;
  }
}

// Works on text alone and does not ask whether anything exists. With C:\GAMES current,
// "..\TMP\.\A.TXT" becomes TMP, A.TXT.
uint16_t ParsePath(const std::string& text, DosPath& out) {
  State& s = S();
  size_t i = 0;
  uint8_t drive = s.drive;
  if (text.size() >= 2 && text[1] == ':') {
    if (!std::isalpha(uint8_t(text[0]))) return 0x03;
    drive = uint8_t(std::toupper(uint8_t(text[0])) - 'A');
    i = 2;
  }
  if (drive >= 26 || s.config.drives[drive].empty()) return 0x03;
  // An empty text is an error, but a bare "D:" is not: it means the current directory of D:.
  if (i >= text.size() && i == 0) return 0x03;
  std::vector<std::string> parts;
  // Without a leading separator the path starts from that drive's own current directory, even when
  // another drive is current.
  if (!(i < text.size() && IsSep(text[i]))) parts = s.cwd[drive];
  std::string cur;
  auto take = [&]() {
    // Empty parts vanish, so doubled and trailing separators do no harm: "C:\DIR\" is the same as
    // "C:\DIR".
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // At the root ".." stays at the root, so a path cannot climb above the drive's folder this
      // way.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; i < text.size(); ++i) {
    if (IsSep(text[i])) {
      take();
    } else {
      cur.push_back(text[i]);
    }
  }
  take();
  out.drive = drive;
  out.parts = parts;
  return 0;
}

uint16_t HostPathOf(const DosPath& p, std::string& host) {
  HostFiles* hf = Files();
  if (!hf) return 0x03;
  return hf->Resolve(S().config.drives[p.drive], p.parts, host);
}

std::string CanonicalText(const DosPath& p) {
  std::string s(1, char('A' + p.drive));
  s += ":\\";
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i) s += "\\";
    s += Upper(p.parts[i]);
  }
  return s;
}

// Other drives start at their root. s.drive must be set before this runs, since the folder is
// taken relative to that drive.
void InitCurrentDirs() {
  State& s = S();
  for (auto& c : s.cwd) c.clear();
  HostFiles* hf = Files();
  std::string folder = s.config.currentFolder;
  if (folder.empty() && hf) folder = hf->CurrentFolder();
  if (!folder.empty()) s.cwd[s.drive] = PartsOfHost(s.drive, folder);
}

// Returns true when the call was answered, failures included, and false when the function does not
// belong here or there are no host files, leaving r unchanged.
bool FileFunction(Registers& r) {
  State& s = S();
  HostFiles* hf = Files();
  if (!hf) return false;
  uint16_t code = 0, handle = 0;
  switch (r.ah) {
    case 0x36: {
      uint8_t drive;
      uint64_t freeBytes = 0, total = 0;
      if (DriveArg(r.dl, drive) || hf->FreeSpace(s.config.drives[drive], freeBytes, total)) {
        // This function reports failure by AX = FFFFh rather than by an error code.
        r.ax = 0xFFFF;
        return true;
      }
      // Clusters of 32768 bytes let the 16-bit counts reach just under 2 GB; larger disks are
      // shown as FFFFh clusters. 1,000,000,000 free bytes give 30517.
      constexpr uint64_t kCluster = 64 * 512;
      r.ax = 64;
      r.cx = 512;
      r.bx = uint16_t(std::min<uint64_t>(freeBytes / kCluster, 0xFFFF));
      r.dx = uint16_t(std::min<uint64_t>(total / kCluster, 0xFFFF));
      return true;
    }
    case 0x39:
    case 0x3A:
    case 0x3B: {
      DosPath p;
      std::string host;
      code = DirOf(ReadAsciiz(FarPtr(r.ds, r.dx)), p, host, r.ah == 0x3B);
      if (!code && r.ah == 0x39) code = hf->MakeDir(host);
      if (!code && r.ah == 0x3A) {
        // The current directory of a drive cannot be removed, or that drive's relative paths would
        // lead nowhere.
        if (p.parts.empty() || p.parts == s.cwd[p.drive]) {
          code = p.parts.empty() ? 0x03 : 0x10;
        } else {
          code = hf->RemoveDir(host);
        }
      }
      // Stored from the resolved host path rather than from the text the program typed.
      if (!code && r.ah == 0x3B) s.cwd[p.drive] = PartsOfHost(p.drive, host);
      Answer(r, code, r.ax);
      return true;
    }
    case 0x47: {
      uint8_t drive;
      if (uint16_t c = DriveArg(r.dl, drive)) {
        Fail(r, c);
        return true;
      }
      DosPath p;
      p.drive = drive;
      p.parts = s.cwd[drive];
      // The answer carries neither drive nor leading backslash, so the first three characters go;
      // at the root the text is empty.
      std::string text = CanonicalText(p).substr(3);
      // The program's buffer is 64 bytes, terminator included.
      if (text.size() > 63) text.resize(63);
      WriteAsciiz(FarPtr(r.ds, r.si), text);
      r.ax = 0x0100;
      Ok(r);
      return true;
    }
    case 0x3C:
    case 0x5B:
      code = OpenFileAt(ReadAsciiz(FarPtr(r.ds, r.dx)), 0x02,
                        r.ah == 0x3C ? How::kCreate : How::kCreateNew, r.cx, handle);
      Answer(r, code, handle);
      return true;
    case 0x3D:
      code = OpenFileAt(ReadAsciiz(FarPtr(r.ds, r.dx)), r.al, How::kOpen, 0, handle);
      Answer(r, code, handle);
      return true;
    case 0x5A: {
      FarPtr at(r.ds, r.dx);
      std::string dir = ReadAsciiz(at);
      // After a colon no separator is added: "C:" plus the name means the current directory of C:,
      // whereas "C:\" would mean the root.
      if (!dir.empty() && !IsSep(dir.back()) && dir.back() != ':') dir += "\\";
      DosPath p;
      std::string host;
      code = DirOf(dir.empty() ? "." : dir, p, host, true);
      for (int tries = 0; !code && tries < 64; ++tries) {
        std::string name = UniqueName();
        code = OpenFileAt(dir + name, 0x02, How::kCreateNew, r.cx, handle);
        // The name is taken, which is no failure: clearing the code lets the loop try another.
        if (code == 0x50) {
          code = 0;
          continue;
        }
        if (!code) {
          // The program learns the name from its own buffer, which must have room for up to nine
          // more characters than it passed in.
          WriteAsciiz(at, dir + name);
          break;
        }
      }
      Answer(r, code, handle);
      return true;
    }
    case 0x3E: {
      uint16_t psp = s.psp;
      if (!FileOf(r.bx)) {
        Fail(r, 0x06);
        return true;
      }
      uint8_t b = JftEntry(psp, r.bx);
      JftEntry(psp, r.bx) = 0xFF;
      Release(b);
      Ok(r);
      return true;
    }
    case 0x3F: {
      uint16_t got = 0;
      code = ReadHandle(r.bx, FarPtr(r.ds, r.dx), r.cx, got);
      Answer(r, code, got);
      return true;
    }
    case 0x40: {
      uint16_t put = 0;
      code = WriteHandle(r.bx, FarPtr(r.ds, r.dx), r.cx, put);
      Answer(r, code, put);
      return true;
    }
    case 0x41: {
      DosPath p;
      std::string host;
      code = ParsePath(ReadAsciiz(FarPtr(r.ds, r.dx)), p);
      if (!code && p.parts.empty()) code = 0x02;
      if (!code) code = HostPathOf(p, host);
      if (!code) code = hf->Remove(host);
      Answer(r, code, r.ax);
      return true;
    }
    case 0x42: {
      OpenFile* f = FileOf(r.bx);
      if (!f) {
        Fail(r, 0x06);
        return true;
      }
      if (r.al > 2) {
        Fail(r, 0x01);
        return true;
      }
      if (f->kind != Kind::kFile) {
        r.ax = r.dx = 0;
        Ok(r);
        return true;
      }
      uint32_t raw = (uint32_t(r.cx) << 16) | r.dx;
      // From the start the offset is unsigned, otherwise signed: FFFF:FFF0 is 4294967280 with AL =
      // 0 but -16 with AL = 1 or 2.
      int64_t off = r.al == 0 ? int64_t(raw) : int64_t(int32_t(raw));
      int64_t pos = 0;
      code = hf->Seek(f->fd, off, r.al, pos);
      if (!code) {
        r.dx = uint16_t(uint64_t(pos) >> 16);
        r.ax = uint16_t(pos);
        Ok(r);
      } else {
        Fail(r, code);
      }
      return true;
    }
    case 0x43: {
      DosPath p;
      std::string host;
      HostFileInfo info;
      code = ParsePath(ReadAsciiz(FarPtr(r.ds, r.dx)), p);
      if (!code && p.parts.empty()) code = 0x02;
      if (!code) code = HostPathOf(p, host);
      if (!code) code = hf->Info(host, info);
      if (!code && r.al == 0) {
        r.cx = AttrOf(p.parts.back(), info);
        r.ax = r.cx;
      } else if (!code && r.al == 1) {
        if (info.isDir) {
          // Accepted if the caller repeats the directory bit, but nothing is changed on the host.
          code = (r.cx & kAttrDir) ? 0 : 0x05;
        } else if (r.cx & (kAttrDir | kAttrVolume)) {
          code = 0x05;
        } else {
          // Read-only is the one attribute passed to the host; hidden, system and archive are
          // accepted without effect.
          code = hf->SetReadOnly(host, (r.cx & kAttrReadOnly) != 0);
        }
      } else if (!code) {
        code = 0x01;
      }
      Answer(r, code, r.ax);
      return true;
    }
    case 0x44: {
      // These two take a drive in BL instead of a handle in BX, so they must come before the
      // handle check.
      if (r.al == 0x08 || r.al == 0x09) {
        uint8_t drive;
        if (uint16_t c = DriveArg(r.bl, drive)) {
          Fail(r, c);
          return true;
        }
        if (r.al == 0x08) {
          r.ax = 1;  // fixed disk
        } else {
          r.dx = 0;  // local: bit 12 clear
        }
        Ok(r);
        return true;
      }
      OpenFile* f = FileOf(r.bx);
      if (!f) {
        Fail(r, 0x06);
        return true;
      }
      bool device = f->kind != Kind::kFile;
      switch (r.al) {
        case 0x00:
          if (f->kind == Kind::kNul) {
            r.dx = 0x8084;
          } else if (device) {
            r.dx = 0x80D3;  // CON: standard input and output
          } else {
            // Bits 0-5 hold the drive and bit 6 is set while the file has not been written to: 42h
            // for an untouched file on C:, 02h after a write.
            r.dx = uint16_t(f->drive | (f->written ? 0 : 0x40));
          }
          r.ax = r.dx;
          Ok(r);
          return true;
        case 0x01:
        case 0x0B:
          Ok(r);
          return true;
        case 0x06:
        case 0x07:
          // For input status NUL answers 0, end of file; every other case answers FFh, ready.
          r.al = f->kind == Kind::kNul && r.al == 0x06 ? 0 : 0xFF;
          Ok(r);
          return true;
        case 0x0A:
          r.dx = 0;
          Ok(r);
          return true;
        default:
          Fail(r, 0x01);
          return true;
      }
    }
    case 0x45:
    case 0x46: {
      uint16_t psp = s.psp;
      if (!FileOf(r.bx)) {
        Fail(r, 0x06);
        return true;
      }
      uint8_t b = JftEntry(psp, r.bx);
      int slot;
      if (r.ah == 0x45) {
        slot = FreeHandle();
        if (slot < 0) {
          Fail(r, 0x04);
          return true;
        }
      } else {
        if (r.cx >= JftSize(psp)) {
          Fail(r, 0x06);
          return true;
        }
        slot = r.cx;
        // Duplicating a handle onto itself must stop here; going on would close the very entry
        // that is to be copied.
        if (slot == r.bx) {
          Ok(r);
          return true;
        }
        uint8_t old = JftEntry(psp, uint16_t(slot));
        JftEntry(psp, uint16_t(slot)) = 0xFF;
        if (old != 0xFF) Release(old);
      }
      JftEntry(psp, uint16_t(slot)) = b;
      // Both handles now use one entry, so moving the file position through one moves it for the
      // other.
      s.sft[b].refs++;
      if (r.ah == 0x45) r.ax = uint16_t(slot);
      Ok(r);
      return true;
    }
    case 0x4E:
      code = FindFirst(ReadAsciiz(FarPtr(r.ds, r.dx)), uint8_t(r.cx), s.dta);
      Answer(r, code, 0);
      return true;
    case 0x4F:
      code = FindNextIn(s.dta);
      Answer(r, code, 0);
      return true;
    case 0x56: {
      DosPath a, b;
      std::string ha, hb;
      code = ParsePath(ReadAsciiz(FarPtr(r.ds, r.dx)), a);
      if (!code) code = ParsePath(ReadAsciiz(FarPtr(r.es, r.di)), b);
      if (!code && (a.parts.empty() || b.parts.empty())) code = 0x05;
      if (!code && a.drive != b.drive) code = 0x11;  // not the same device
      if (!code) code = HostPathOf(a, ha);
      if (!code) code = HostPathOf(b, hb);
      if (!code) code = hf->Rename(ha, hb);
      Answer(r, code, r.ax);
      return true;
    }
    case 0x57: {
      OpenFile* f = FileOf(r.bx);
      if (!f) {
        Fail(r, 0x06);
        return true;
      }
      if (f->kind != Kind::kFile) {
        r.cx = r.dx = 0;
        Ok(r);
        return true;
      }
      if (r.al == 0) {
        int64_t t = 0;
        code = hf->FileTime(f->fd, t);
        if (!code) DosStamp(t, r.cx, r.dx);
      } else if (r.al == 1) {
        code = hf->SetFileTime(f->fd, FromStamp(r.cx, r.dx));
      } else {
        code = 0x01;
      }
      if (code) Fail(r, code); else Ok(r);
      return true;
    }
    case 0x5C: {
      OpenFile* f = FileOf(r.bx);
      if (!f) {
        Fail(r, 0x06);
        return true;
      }
      if (r.al > 1) {
        Fail(r, 0x01);
        return true;
      }
      // Locking a device succeeds without doing anything.
      if (f->kind != Kind::kFile) {
        Ok(r);
        return true;
      }
      uint32_t off = (uint32_t(r.cx) << 16) | r.dx;
      uint32_t len = (uint32_t(r.si) << 16) | r.di;
      code = hf->LockRange(f->fd, off, len, r.al == 0);
      if (code) Fail(r, code); else Ok(r);
      return true;
    }
    case 0x60: {
      std::string full;
      code = DosFullPath(ReadAsciiz(FarPtr(r.ds, r.si)), full);
      // Keeps the text and its terminator within a 128-byte buffer.
      if (!code) WriteAsciiz(FarPtr(r.es, r.di), full.substr(0, 127));
      Answer(r, code, r.ax);
      return true;
    }
    case 0x68:
      // WriteHandle hands data to the host at once and keeps no buffer, so commit only checks the
      // handle.
      if (FileOf(r.bx)) Ok(r); else Fail(r, 0x06);
      return true;
    default:
      return false;
  }
}

}  // namespace pc::dos

namespace pc {

// The file need not exist. On an error full is left as it was.
uint16_t DosFullPath(const std::string& path, std::string& full) {
  dos::DosPath p;
  if (uint16_t c = dos::ParsePath(path, p)) return c;
  full = dos::CanonicalText(p);
  return 0;
}

}  // namespace pc
