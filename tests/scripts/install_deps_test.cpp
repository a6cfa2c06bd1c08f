// scripts/install-deps.sh on a machine where every package is missing: dpkg-query knows
// none and apt-get only records what it was asked for, so the test sees what a new
// machine would be given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a run that never called apt-get yields an
// empty package list.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InstallDeps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/velkan_install_deps_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "bin");
    Fake("dpkg-query", "exit 1");
    Fake("apt-get", "echo \"$*\" >>" + (dir / "apt").string());
    Fake("sudo", "\"$@\"");
  }
  void TearDown() override { fs::remove_all(dir); }
  void Fake(const std::string& name, const std::string& body) {
    fs::path p = dir / "bin" / name;
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before it is made executable.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // The packages of apt-get's install line.
  std::vector<std::string> Installed(const std::string& options) {
    // The fakes come first in PATH and hide the real tools, while the rest of PATH still supplies
    // the ordinary shell utilities.
    std::string command = "PATH=" + (dir / "bin").string() +
                          ":$PATH " VELKAN_SOURCE_DIR "/scripts/install-deps.sh " + options +
                          " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::vector<std::string> packages;
    std::istringstream lines(ReadAll(dir / "apt"));
    for (std::string line; std::getline(lines, line);) {
      // Calls such as "update" are skipped. From "install -y g++ cmake" the words "install" and
      // "-y" are dropped, leaving g++ and cmake.
      if (line.find("install") == std::string::npos) continue;
      std::istringstream words(line);
      for (std::string w; words >> w;)
        if (w[0] != '-' && w != "install") packages.push_back(w);
    }
    return packages;
  }
  static bool Has(const std::vector<std::string>& v, const std::string& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  }
  fs::path dir;
};

TEST_F(InstallDeps, HostingAsksForTheToolsOfThePackageAndHostingChecks) {
  std::vector<std::string> p = Installed("--hosting");
  for (const char* want : {"lintian", "openbsd-inetd", "systemd", "man-db", "dpkg-dev", "file",
                           "libgtest-dev", "libboost-dev", "libssl-dev"})
    EXPECT_TRUE(Has(p, want)) << want;
}

TEST_F(InstallDeps, BuildAsksOnlyForWhatTheBuildAndPackageNeed) {
  std::vector<std::string> p = Installed("--build");
  for (const char* want :
       {"g++", "cmake", "libncurses-dev", "libboost-dev", "libssl-dev", "dpkg-dev"})
    EXPECT_TRUE(Has(p, want)) << want;
  for (const char* not_wanted : {"libgtest-dev", "libvterm-dev", "chromium", "lintian"})
    EXPECT_FALSE(Has(p, not_wanted)) << not_wanted;
}

TEST_F(InstallDeps, AnUnknownOptionIsRefusedWithTheValidOnes) {
  // Standard error goes to a file here, where Installed discards it, because the message itself is
  // checked along with exit status 2.
  std::string command =
      VELKAN_SOURCE_DIR "/scripts/install-deps.sh --hostng 2>" + (dir / "err").string();
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_NE(ReadAll(dir / "err").find("valid: --build, --clang, --hosting"), std::string::npos)
      << ReadAll(dir / "err");
}

}  // namespace
