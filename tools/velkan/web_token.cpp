/*
 * Makes or loads the web secret, kept as lower-case hex in a per-user file, and supplies the
 * string checks a request is tested with. Loading first settles the folder, then opens the file or
 * creates it, and a file that was already there must pass owner, mode and content checks before
 * its text is returned. Failures come back as an empty string with the reason in error. Parameter
 * lookup splits the text first and decodes afterwards. The functions share no state.
 */
#include "tools/velkan/web_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velkan::web {

namespace {

constexpr size_t kTokenBytes = 16;  // 128 bits

// A folder that is already there counts as success. EEXIST is also what a plain file or a link
// gives, so the caller still has to look at what it found.
bool MakeFolder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = "cannot make " + path + ": " + std::strerror(errno);
  return false;
}

bool UsableToken(const std::string& t) {
  if (t.size() < kTokenBytes * 2) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string MakeToken(std::string& error) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so got tracks how much is
  // filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("no random bytes: ") + std::strerror(errno);
      return "";
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  // High four bits first, two digits a byte: 0xA7 becomes "a7", and 16 bytes give 32 digits, the
  // least UsableToken accepts.
  for (unsigned char b : bytes) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must lie inside the text: "%41" becomes "A", while a cut-off "%4" or a bad
      // "%zz" is copied as it stands.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string TokenPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/") + "/.config";
  }
  return base + "/velkan/web-token";
}

std::string LoadOrMakeToken(const std::string& path, std::string& error) {
  // Only the last two levels are made: for /home/u/.config/velkan/web-token these are
  // /home/u/.config and then velkan. The parent has to come first.
  std::string folder = path.substr(0, path.rfind('/'));
  std::string parent = folder.substr(0, folder.rfind('/'));
  if (!parent.empty() && !MakeFolder(parent, error)) return "";
  if (!MakeFolder(folder, error)) return "";
  // Whoever may change the folder may swap the file for one of theirs.
  struct stat dir {};
  // lstat does not follow links, so a link in the folder's place is refused.
  if (lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
      (dir.st_uid != geteuid() && dir.st_uid != 0)) {
    error = folder + " is not a folder of this user's";
    return "";
  }
  // 022 is write permission for group and others: 0755 passes, 0775 does not.
  if ((dir.st_mode & 022) != 0) {
    error = folder + " may be changed by others (chmod 700 " + folder + ")";
    return "";
  }

  // O_NONBLOCK: a FIFO put there must not hold the start; it is refused below.
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path.c_str(), kRead);
  if (fd < 0 && errno == ENOENT) {
    std::string token = MakeToken(error);
    if (token.empty()) return "";
    // O_EXCL: a second `velkan web` starting at the same moment keeps the first's token.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = token + "\n";
      bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      // fsync stands first so that it runs even after a failed write.
      ok = fsync(fd) == 0 && ok;
      close(fd);
      if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        // A half-written file left behind would be refused as unusable at the next start.
        unlink(path.c_str());
        return "";
      }
      return token;
    }
    if (errno != EEXIST) {
      error = "cannot make " + path + ": " + std::strerror(errno);
      return "";
    }
    // Another process made the file in between; its token goes through the same checks below.
    fd = open(path.c_str(), kRead);
  }
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return "";
  }
  struct stat st {};
  // fstat asks about the open descriptor, so the checks concern the very file that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    error = path + " is not a plain file of this user's";
    return "";
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    error = path + " may be read by others (chmod 600 " + path + ")";
    return "";
  }
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  // A failed read gives an empty token, which UsableToken refuses.
  std::string token(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  if (!UsableToken(token)) {
    error =
        path +
        " holds no token (at least 32 lower-case hexadecimal digits); remove it to make a new one";
    return "";
  }
  return token;
}

bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size();
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  // Differences were gathered over the whole of a, without an early exit; unequal lengths set diff
  // from the start.
  return diff == 0;
}

std::vector<std::string> FormValues(std::string_view query, std::string_view name) {
  std::vector<std::string> values;
  size_t pos = 0;
  // "a=1&b=2" has 7 characters: pos goes 0, 4, 8 and the loop ends. With <=, an empty query gives
  // one empty item, which is skipped.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(pos, end - pos);
    size_t eq = item.find('=');
    // Decoding after the split keeps an encoded %26 or %3D inside its key or value. Without '=',
    // the whole item is the key and its value is empty.
    std::string key = PercentDecode(item.substr(0, eq));
    if (!item.empty() && key == name)
      values.push_back(eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1)));
    pos = end + 1;
  }
  return values;
}

std::string FormValue(std::string_view query, std::string_view name, bool* found) {
  std::vector<std::string> v = FormValues(query, name);
  // Tells "a=" from a missing a, since both return an empty text. Of repeated values the first
  // counts.
  if (found) *found = !v.empty();
  return v.empty() ? "" : v.front();
}

bool OriginMatches(std::string_view origin, std::string_view host, bool tls) {
  std::string_view scheme = tls ? "https://" : "http://";
  if (host.empty() || origin.size() != scheme.size() + host.size()) return false;
  return origin.substr(0, scheme.size()) == scheme && origin.substr(scheme.size()) == host;
}

}  // namespace velkan::web
