// DOS's directory search: find first and find next with attributes and wildcards,
// the names as a DTA shows them.
#include <algorithm>
#include <cctype>
#include <map>

#include "pc/dos_internal.h"

namespace pc::dos {

namespace {

// The name as a DTA shows it: upper-case when it is a proper 8.3 name; a longer
// host name that still fits 12 characters is given as it is.
bool DtaName(const std::string& host, std::string& out) {
  size_t dot = host.rfind('.');
  std::string base = dot == std::string::npos ? host : host.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : host.substr(dot + 1);
  bool fits = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
              base.find('.') == std::string::npos && host.find(' ') == std::string::npos;
  if (fits) {
    out = Upper(host);
    return true;
  }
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

bool Matches(const std::string& pattern, const std::string& name) {
  std::string pb, pe, nb, ne;
  SplitExt(pattern, pb, pe);
  SplitExt(name, nb, ne);
  return Glob(pb.c_str(), nb.c_str()) && Glob(pe.c_str(), ne.c_str());
}

struct FoundEntry {
  std::string name;
  uint8_t attr;
  HostFileInfo info;
};
struct Search {
  std::vector<FoundEntry> entries;
  size_t next = 0;
};
std::map<uint32_t, Search> searches;
uint32_t nextSearchId = 1;
constexpr size_t kMaxSearches = 128;
constexpr uint16_t kDtaSearchId = 0x0D;

void FillDta(FarPtr dta, const FoundEntry& e) {
  uint32_t lin = dta.Linear();
  *Mem(lin + 0x15) = e.attr;
  uint16_t time, date;
  DosStamp(e.info.modifiedLocalMicros, time, date);
  SetRawW(lin + 0x16, time);
  SetRawW(lin + 0x18, date);
  SetRawL(lin + 0x1A, e.info.isDir ? 0 : e.info.size);
  for (int i = 0; i < 13; ++i) *Mem(lin + 0x1E + i) = 0;
  for (size_t i = 0; i < e.name.size() && i < 12; ++i) *Mem(lin + 0x1E + i) = uint8_t(e.name[i]);
}

uint16_t FindNextIn(FarPtr dta) {
  uint32_t id = RawL(dta.Linear() + kDtaSearchId);
  auto it = searches.find(id);
  if (it == searches.end()) return 0x12;
  Search& s = it->second;
  if (s.next >= s.entries.size()) {
    searches.erase(it);
    return 0x12;
  }
  FillDta(dta, s.entries[s.next++]);
  return 0;
}

uint16_t FindFirst(const std::string& path, uint8_t attr, FarPtr dta) {
  DosPath p;
  if (uint16_t c = ParsePath(path, p)) return c;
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
        f.name = Upper(e.name);
      }
      f.attr = AttrOf(e.name, e.info);
      f.info = e.info;
      if (f.attr & (kAttrHidden | kAttrSystem | kAttrDir) & ~attr) continue;
      if (!Matches(pattern, f.name)) continue;
      s.entries.push_back(f);
    }
  }
  std::sort(s.entries.begin(), s.entries.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  if (s.entries.empty()) return 0x12;
  uint32_t lin = dta.Linear();
  for (int i = 0; i < 0x15; ++i) *Mem(lin + i) = 0;
  *Mem(lin) = uint8_t(p.drive + 1);
  std::string up = Upper(pattern);
  for (int i = 0; i < 11; ++i) *Mem(lin + 1 + i) = i < int(up.size()) ? uint8_t(up[i]) : ' ';
  *Mem(lin + 0x0C) = attr;
  if (searches.size() >= kMaxSearches) searches.erase(searches.begin());
  uint32_t id = nextSearchId++;
  if (nextSearchId == 0) nextSearchId = 1;
  SetRawL(lin + kDtaSearchId, id);
  searches[id] = std::move(s);
  return FindNextIn(dta);
}

void FindFirstFn(Registers& r) {
  uint16_t code = FindFirst(ReadAsciiz(FarPtr(r.ds, r.dx)), uint8_t(r.cx), S().dta);
  Answer(r, code, 0);
}

void FindNextFn(Registers& r) {
  Answer(r, FindNextIn(S().dta), 0);
}

}  // namespace

void ResetSearches() {
  searches.clear();
}

void RegisterFindFunctions() {
  SetFunction(0x4E, FindFirstFn, true);
  SetFunction(0x4F, FindNextFn, true);
}

}  // namespace pc::dos
