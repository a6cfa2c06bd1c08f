// The built door on the ways out a BBS meets when things go wrong: records held or cut
// short, signals, a caller who stops reading, a line whose far end is gone. Each ends
// with the door's own exit code and the records as they should be, never with a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/door_run.h"

namespace e2e {
namespace {

constexpr char kReport[] = "The top uploader is: ";

class FaultPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string make = std::string(VELKAN_SOURCE_DIR) + "/samples/make_sample_bbs.sh " +
                       VELKAN_BINARY_DIR + "/records " + bbs.path.string() + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    drop = ReadFile(DropPath());
    config = ReadFile(ConfigPath());
    ASSERT_EQ(drop.size(), 1704u);
  }
  fs::path DropPath() const { return bbs.path / "PCEDOOR.DA1"; }
  fs::path ConfigPath() const { return bbs.path / "EXPRESS.CF1"; }
  void SetDrop(const std::string& change) {
    ASSERT_TRUE(Records({"set", DropPath().string(), "--type", "dropfile", change}));
    drop = ReadFile(DropPath());
  }
  DoorRun Run(std::vector<std::string> env = {}) const {
    DoorRun run{bbs.path, {"-N1"}};
    env.push_back("PCEXPRESS=" + bbs.path.string());
    run.env = env;
    run.timeoutSeconds = 40;
    return run;
  }
  static bool Has(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
  }

  TempFolder bbs;
  std::string drop, config;
};

TEST_F(FaultPath, AForeignFlockOnTheDropFileGivesALocalRunAfterTheRetries) {
  SetDrop("localLogon=no");  // read, the drop file would make this a remote call
  int foreign = open(DropPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(flock(foreign, LOCK_EX), 0);
  DoorRun run = Run();
  run.keys = "x";
  DoorResult r = RunDoor(run);
  close(foreign);
  ASSERT_FALSE(r.timedOut) << "start-up waited on the foreign lock";
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.screen, kReport)) << r.screen;
  EXPECT_EQ(ReadFile(DropPath()), drop);
}

struct ShortFileCase {
  const char* name;
  bool cutDropFile;  // else the configuration
  size_t keep;
};
void PrintTo(const ShortFileCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortFile : public FaultPath, public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(ShortFile, IsLeftUntouched) {
  const ShortFileCase& c = GetParam();
  fs::path cut = c.cutDropFile ? DropPath() : ConfigPath();
  std::string bytes = ReadFile(cut).substr(0, c.keep);
  WriteFile(cut, bytes);
  DoorRun run = Run();
  run.keys = "x";
  DoorResult r = RunDoor(run);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(ReadFile(cut), bytes);
  if (!c.cutDropFile) {
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ReadFile(DropPath()), drop) << "the whole drop file still goes back";
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ShortFile,
                         ::testing::Values(ShortFileCase{"EmptyDropFile", true, 0},
                                           ShortFileCase{"ShortDropFile", true, 1000},
                                           ShortFileCase{"ShortConfiguration", false, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
