// DOS's path and directory services: drives and current directories, DOS paths to
// host paths, make, remove and change directory, delete, attributes, rename, free
// space and the canonical name.
#include <algorithm>
#include <cctype>

#include "pc/dos_internal.h"

namespace pc::dos {

namespace {

// Counted as 47h gives a directory back: without the drive and first backslash, and without the
// closing zero.
constexpr size_t kMaxCurrentDirectory = 63;

// "/srv/dos//" becomes "/srv/dos", while a lone "/" stays, since cutting it would leave the empty
// text that marks an unused drive.
std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The parts of a host path below a drive's folder; false when the folder does not hold it.
bool PartsBelow(const std::string& driveFolder, const std::string& host,
                std::vector<std::string>& parts) {
  // The list is cleared before any test, so a caller that ignores the result sees no parts from an
  // earlier call.
  std::string root = WithoutTrailingSlashes(driveFolder);
  parts.clear();
  if (root.empty()) return false;
  std::string rest;
  // Every absolute path lies below "/". The prefix test in the next branch would look for "//" and
  // miss them.
  if (root == "/") {
    rest = host;
  } else if (host == root || host.compare(0, root.size() + 1, root + "/") == 0) {
    // The match includes the slash after the root, so a drive at /srv/c does not claim /srv/cd.
    rest = host.substr(root.size());
  } else {
    return false;
  }
  std::string cur;
  // The added slash closes the last part. Doubled slashes give empty parts, which are dropped:
  // "/games//x" gives "games" and "x".
  for (char c : rest + "/") {
    if (c != '/') {
      cur.push_back(c);
      continue;
    }
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
  }
  return true;
}

// Whether DOS can name the directory: a backslash inside a host name would read as a separator,
// and the joined text must fit. "GAMES" and "DOOM" count 5 + 1 + 4 = 10.
bool Nameable(const std::vector<std::string>& parts) {
  size_t length = 0;
  for (const std::string& p : parts) {
    if (p.find('\\') != std::string::npos) return false;
    length += p.size() + (length ? 1 : 0);
  }
  return length <= kMaxCurrentDirectory;
}

// A host folder outside the drive gives an empty list, which stands for the drive's root.
std::vector<std::string> PartsOfHost(uint8_t drive, const std::string& host) {
  std::vector<std::string> parts;
  PartsBelow(S().config.drives[drive], host, parts);
  return parts;
}

void FreeSpace(Registers& r) {
  uint8_t drive;
  uint64_t freeBytes = 0, total = 0;
  if (DriveArg(r.dl, drive) || Files()->FreeSpace(S().config.drives[drive], freeBytes, total)) {
    r.ax = 0xFFFF;
    return;
  }
  // Clusters of 64 sectors of 512 bytes, 32768 bytes each. 1 MiB free gives BX = 32; the counts
  // stop at 65535, so a larger disk shows as just under 2 GiB.
  constexpr uint64_t kCluster = 64 * 512;
  r.ax = 64;
  r.cx = 512;
  r.bx = uint16_t(std::min<uint64_t>(freeBytes / kCluster, 0xFFFF));
  r.dx = uint16_t(std::min<uint64_t>(total / kCluster, 0xFFFF));
}

// 39h make, 3Ah remove, 3Bh change directory.
void Directory(Registers& r) {
  State& s = S();
  DosPath p;
  std::string host;
  // Only 3Bh asks for a folder that is already there. Each later step runs only while code is
  // still 0, so the first error is the one answered.
  uint16_t code = DirOf(ReadAsciiz(FarPtr(r.ds, r.dx)), p, host, r.ah == 0x3B);
  if (!code && r.ah == 0x39) code = Files()->MakeDir(host);
  if (!code && r.ah == 0x3A) {
    if (p.parts.empty() || p.parts == s.cwd[p.drive]) {
      code = p.parts.empty() ? 0x03 : 0x10;
    } else {
      code = Files()->RemoveDir(host);
    }
  }
  if (!code && r.ah == 0x3B) {
    // Taken from the resolved host path and not from the program's text, so the stored directory
    // follows what HostPathOf found.
    std::vector<std::string> parts = PartsOfHost(p.drive, host);
    // A current directory longer than DOS can give back through 47h would come back cut,
    // and a program that goes back to it would be elsewhere.
    if (Nameable(parts))
      s.cwd[p.drive] = parts;
    else
      code = 0x03;
  }
  Answer(r, code, r.ax);
}

void CurrentDirectory(Registers& r) {
  uint8_t drive;
  if (uint16_t c = DriveArg(r.dl, drive)) {
    Fail(r, c);
    return;
  }
  DosPath p;
  p.drive = drive;
  p.parts = S().cwd[drive];
  // Drops the drive, colon and first backslash, which CanonicalText writes even for the root; the
  // root therefore gives an empty text.
  std::string text = CanonicalText(p).substr(3);
  // With the closing zero this fills the 64 bytes a program sets aside for 47h. InitCurrentDirs
  // stores a directory without measuring it, so the cut is still needed here.
  if (text.size() > 63) text.resize(63);
  WriteAsciiz(FarPtr(r.ds, r.si), text);
  r.ax = 0x0100;
  Ok(r);
}

void Delete(Registers& r) {
  DosPath p;
  std::string host;
  uint16_t code = ParsePath(ReadAsciiz(FarPtr(r.ds, r.dx)), p);
  if (!code && p.parts.empty()) code = 0x02;
  if (!code) code = HostPathOf(p, host);
  if (!code) code = Files()->Remove(host);
  Answer(r, code, r.ax);
}

// 4300h get, 4301h set attributes.
void Attributes(Registers& r) {
  DosPath p;
  std::string host;
  HostFileInfo info;
  uint16_t code = ParsePath(ReadAsciiz(FarPtr(r.ds, r.dx)), p);
  // The root has no entry of its own. Stopping here also keeps parts.back() below from reading an
  // empty list.
  if (!code && p.parts.empty()) code = 0x02;
  if (!code) code = HostPathOf(p, host);
  if (!code) code = Files()->Info(host, info);
  if (!code && r.al == 0) {
    r.cx = AttrOf(p.parts.back(), info);
    r.ax = r.cx;
  } else if (!code) {
    // Nothing is changed on a folder: the call succeeds if the directory bit is among those passed
    // and gets 05h otherwise.
    if (info.isDir) {
      code = (r.cx & kAttrDir) ? 0 : 0x05;
    } else if (r.cx & (kAttrDir | kAttrVolume)) {
      code = 0x05;
    } else {
      // Read-only is the one attribute handed to the host; hidden, system and archive bits are
      // accepted without effect.
      code = Files()->SetReadOnly(host, (r.cx & kAttrReadOnly) != 0);
    }
  }
  Answer(r, code, r.ax);
}

void Rename(Registers& r) {
  DosPath a, b;
  std::string ha, hb;
  uint16_t code = ParsePath(ReadAsciiz(FarPtr(r.ds, r.dx)), a);
  if (!code) code = ParsePath(ReadAsciiz(FarPtr(r.es, r.di)), b);
  // Roots and differing drives are refused before either name is resolved on the host.
  if (!code && (a.parts.empty() || b.parts.empty())) code = 0x05;
  if (!code && a.drive != b.drive) code = 0x11;  // not the same device
  if (!code) code = HostPathOf(a, ha);
  if (!code) code = HostPathOf(b, hb);
  if (!code) code = Files()->Rename(ha, hb);
  Answer(r, code, r.ax);
}

void Truename(Registers& r) {
  std::string full;
  uint16_t code = DosFullPath(ReadAsciiz(FarPtr(r.ds, r.si)), full);
  // 127 characters and the zero fill a 128-byte buffer. The name is worked out from text alone, so
  // the file need not exist.
  if (!code) WriteAsciiz(FarPtr(r.es, r.di), full.substr(0, 127));
  Answer(r, code, r.ax);
}

}  // namespace

// With mustExist false, the path only has to resolve. On an error p and host may already be filled
// in, so use them only after 0.
uint16_t DirOf(const std::string& path, DosPath& p, std::string& host, bool mustExist) {
  if (uint16_t c = ParsePath(path, p)) return c;
  if (uint16_t c = HostPathOf(p, host)) return c;
  if (mustExist) {
    HostFileInfo info;
    if (Files()->Info(host, info) != 0 || !info.isDir) return 0x03;
  }
  return 0;
}

// 0 is the current drive, 1 is A:, 3 is C: (index 2). The range is tested before the table is
// indexed, and drive is written even when 0Fh is returned.
uint16_t DriveArg(uint8_t dl, uint8_t& drive) {
  drive = dl == 0 ? S().drive : uint8_t(dl - 1);
  if (drive >= 26 || S().config.drives[drive].empty()) return 0x0F;
  return 0;
}

uint8_t AttrOf(const std::string& name, const HostFileInfo& info) {
  uint8_t a = info.isDir ? kAttrDir : kAttrArchive;
  // A folder the user may not write to shows as a read-only directory.
  if (info.readOnly) a |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') a |= kAttrHidden;
  return a;
}

// Turns DOS text into a drive and a list of parts without asking the host. With C: in GAMES\DOOM,
// "C:..\X" starts from those two parts, drops DOOM and gives GAMES\X. The result is written only
// on success.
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
  // Empty text is an error, but a bare "C:" passes and means that drive's current directory.
  if (i >= text.size() && i == 0) return 0x03;
  std::vector<std::string> parts;
  // Without a leading separator the path starts from the current directory of the named drive, not
  // of the current one.
  if (!(i < text.size() && IsSep(text[i]))) parts = s.cwd[drive];
  std::string cur;
  auto take = [&]() {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // ".." at the root stays at the root.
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
  // The last part has no separator after it to close it.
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

// Upper case with "." and ".." already gone, so different spellings of a path give one text; EXEC
// looks up simulated children by it.
std::string CanonicalText(const DosPath& p) {
  std::string s(1, char('A' + p.drive));
  s += ":\\";
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (i) s += "\\";
    s += Upper(p.parts[i]);
  }
  return s;
}

// The other drives start at their roots. The current drive must be set before this, as the folder
// is looked up below it.
void InitCurrentDirs() {
  State& s = S();
  for (auto& c : s.cwd) c.clear();
  HostFiles* hf = Files();
  std::string folder = s.config.currentFolder;
  if (folder.empty() && hf) folder = hf->CurrentFolder();
  if (!folder.empty()) s.cwd[s.drive] = PartsOfHost(s.drive, folder);
}

void RegisterPathFunctions() {
  SetFunction(0x36, FreeSpace, true);
  SetFunction(0x39, Directory, true);
  SetFunction(0x3A, Directory, true);
  SetFunction(0x3B, Directory, true);
  SetFunction(0x47, CurrentDirectory, true);
  SetFunction(0x41, Delete, true);
  SetSubFunction(0x43, 0x00, Attributes, true);
  SetSubFunction(0x43, 0x01, Attributes, true);
  SetFunction(0x56, Rename, true);
  SetFunction(0x60, Truename, true);
}

}  // namespace pc::dos

namespace pc {

// Finds a drive and parts for an absolute host folder, and may add a drive to config. A preferred
// drive that holds the folder wins even if another lies closer; 0xFF means no preference.
bool PlaceHostFolder(DosConfig& config, const std::string& hostFolder, uint8_t preferred,
                     uint8_t& drive, std::vector<std::string>& parts) {
  if (hostFolder.empty() || hostFolder[0] != '/') return false;
  std::string folder = dos::WithoutTrailingSlashes(hostFolder);
  if (preferred < 26 && dos::PartsBelow(config.drives[preferred], folder, parts) &&
      dos::Nameable(parts)) {
    drive = preferred;
    return true;
  }
  int best = -1;
  size_t bestLength = 0;
  std::vector<std::string> bestParts;
  for (int d = 0; d < 26; ++d) {
    std::string root = dos::WithoutTrailingSlashes(config.drives[d]);
    if (!dos::PartsBelow(root, folder, parts) || !dos::Nameable(parts)) continue;
    // The deepest root wins, and the lower letter on a tie. With C: at /srv and D: at /srv/games,
    // /srv/games/doom becomes DOOM's folder directly below D:.
    if (best < 0 || root.size() > bestLength) {
      best = d;
      bestLength = root.size();
      bestParts = parts;
    }
  }
  if (best >= 0) {
    drive = uint8_t(best);
    parts = bestParts;
    return true;
  }
  // No drive reaches the folder, or its path is too long for DOS: the first free letter from D: on
  // gets the folder as its root.
  for (int d = 3; d < 26; ++d) {
    if (!config.drives[d].empty()) continue;
    config.drives[d] = folder;
    drive = uint8_t(d);
    parts.clear();
    return true;
  }
  return false;
}

bool DosPathOfHost(DosConfig& config, const std::string& hostPath, std::string& dosPath) {
  std::string path = dos::WithoutTrailingSlashes(hostPath);
  if (path.empty() || path[0] != '/') return false;
  size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path == "/" ? "" : path.substr(slash + 1);
  // A folder is placed itself, so that one beyond reach gets a drive of its own.
  uint8_t drive = 0;
  std::vector<std::string> parts;
  HostFiles* files = GetHostFiles();
  HostFileInfo info;
  // Without host files a path cannot be looked up and is taken for a file, except "/" itself.
  bool isFolder = name.empty() || (files && files->Info(path, info) == 0 && info.isDir);
  if (isFolder) {
    if (!PlaceHostFolder(config, path, 0xFF, drive, parts)) return false;
  } else {
    if (name.find('\\') != std::string::npos) return false;
    if (!PlaceHostFolder(config, folder, 0xFF, drive, parts)) return false;
    // Added after the folder is placed, so the name does not count towards the 63 characters.
    parts.push_back(name);
  }
  dosPath = std::string(1, char('A' + drive)) + ":\\";
  for (size_t i = 0; i < parts.size(); ++i) dosPath += (i ? "\\" : "") + parts[i];
  return true;
}

void PlaceCurrentFolder(DosConfig& config) {
  std::string folder = config.currentFolder;
  if (folder.empty() && GetHostFiles()) folder = GetHostFiles()->CurrentFolder();
  uint8_t drive = 0;
  std::vector<std::string> parts;
  // On failure config keeps its values. Otherwise drive and folder change together, so that
  // InitCurrentDirs finds the folder below the drive.
  if (!PlaceHostFolder(config, folder, config.currentDrive, drive, parts)) return;
  config.currentDrive = drive;
  config.currentFolder = folder;
}

// full is left alone on an error; AddSimulatedChild relies on that to keep the path it was given.
uint16_t DosFullPath(const std::string& path, std::string& full) {
  dos::DosPath p;
  if (uint16_t c = dos::ParsePath(path, p)) return c;
  full = dos::CanonicalText(p);
  return 0;
}

}  // namespace pc
