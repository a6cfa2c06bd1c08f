/*
 * Checks how environment variables become the settings of the emulated machine. Each test puts its
 * variables in place with guards, calls ReadSettings on a fresh MachineSettings and looks at the
 * fields, or at the error text when a value is refused. The environment belongs to the whole
 * process, so the defaults hold only while no other VPC_ variable is set from outside.
 */
#include "host/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The guard must be a named local: a temporary would unset the variable at the end of its own
// statement. It stores only the pointer to the name, which therefore has to outlive it; the value
// is copied by setenv.
struct EnvGuard {
  explicit EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name); }
  const char* name;
};

TEST(SettingsTest, DefaultsGiveALocalMachine) {
  host::MachineSettings s;
  std::string err;
  ASSERT_TRUE(host::ReadSettings(&s, &err)) << err;
  EXPECT_EQ(s.comLine[0], "none");
  EXPECT_EQ(s.uart[0].model, "16550a");
  EXPECT_EQ(s.uart[0].base, 0x3F8);
  EXPECT_EQ(s.uart[3].base, 0x2E8);
  // The array counts from 0 and the variables from 1, so this is the port VPC_UART5 sets.
  EXPECT_EQ(s.uart[4].model, "absent");
  EXPECT_EQ(s.console, host::ConsoleChoice::kAuto);
  EXPECT_EQ(s.dosMajor, 6);
  EXPECT_EQ(s.dosMinor, 22);
}

TEST(SettingsTest, Ps2MovesComThreeAndFour) {
  EnvGuard g("VPC_MACHINE", "ps2");
  host::MachineSettings s;
  std::string err;
  ASSERT_TRUE(host::ReadSettings(&s, &err)) << err;
  EXPECT_EQ(s.uart[2].base, 0x3220);
  EXPECT_EQ(s.uart[3].base, 0x3228);
  EXPECT_EQ(s.uart[2].irq, 3);
}

TEST(SettingsTest, PlacedUartAndClock) {
  // The form is model@base:irq, with the base in hex without a prefix: 2A0 is read as 0x2A0.
  EnvGuard a("VPC_UART5", "16450@2A0:5");
  EnvGuard b("VPC_CLOCK", "2026-12-31 23:50:00");
  EnvGuard c("VPC_CLOCK_RATE", "60");
  host::MachineSettings s;
  std::string err;
  ASSERT_TRUE(host::ReadSettings(&s, &err)) << err;
  EXPECT_EQ(s.uart[4].model, "16450");
  EXPECT_EQ(s.uart[4].base, 0x2A0);
  EXPECT_EQ(s.uart[4].irq, 5);
  EXPECT_TRUE(s.clockHasDate);
  EXPECT_EQ(s.hour, 23);
  EXPECT_EQ(s.clockRate, 60);
}

TEST(SettingsTest, UartModelsAreTakenInAnyCase) {
  EnvGuard a("VPC_UART1", "16550A");
  // The model is lowered in the placed form too, not only when it stands alone.
  EnvGuard b("VPC_UART2", "8250B@2F8:3");
  EnvGuard c("VPC_UART3", "Absent");
  host::MachineSettings s;
  std::string err;
  ASSERT_TRUE(host::ReadSettings(&s, &err)) << err;
  EXPECT_EQ(s.uart[0].model, "16550a");
  EXPECT_EQ(s.uart[1].model, "8250b");
  EXPECT_EQ(s.uart[2].model, "absent");
}

TEST(SettingsTest, BadValuesNameTheVariable) {
  // Besides misspelt words there are values of the wrong kind: a file where a drive needs a
  // folder, and a folder where the screen dump needs a file. "16550a" is good for VPC_UART1 and
  // refused for VPC_UART6.
  struct Case {
    const char* var;
    const char* value;
  } cases[] = {
      {"VPC_CONSOLE", "tv"},
      {"VPC_UART1", "16551"},
      {"VPC_UART2", "16550@xyz:3"},
      {"VPC_UART6", "16550a"},
      {"VPC_CLOCK", "25:00:00"},
      {"VPC_CLOCK_RATE", "-1"},
      {"VPC_VIDEO", "cga"},
      {"VPC_MACHINE", "xt"},
      {"VPC_EMS", "lots"},
      {"VPC_DRIVE_D", "relative"},
      {"VPC_DOS_VERSION", "6"},
      {"VPC_HEAP", "8"},
      {"VPC_DRIVE_E", "/no/such/velkan/folder"},
      {"VPC_DRIVE_F", "/etc/passwd"},
      {"VPC_SCREEN_DUMP", "/no/such/velkan/folder/screen.txt"},
      {"VPC_SCREEN_DUMP", "/tmp"},
  };
  for (const auto& c : cases) {
    // The guard ends with each round, so one bad value cannot cause the next case's error.
    EnvGuard g(c.var, c.value);
    host::MachineSettings s;
    std::string err;
    EXPECT_FALSE(host::ReadSettings(&s, &err)) << c.var;
    EXPECT_NE(err.find(c.var), std::string::npos) << err;
    EXPECT_NE(err.find(c.value), std::string::npos) << err;
  }
}

TEST(SettingsTest, SizesOutOfRangeGiveTheRangeThatHolds) {
  // One value below the lower limit and one just past the upper; both must name the same range.
  for (const char* value : {"8", "401"}) {
    EnvGuard g("VPC_HEAP", value);
    host::MachineSettings s;
    std::string err;
    EXPECT_FALSE(host::ReadSettings(&s, &err));
    EXPECT_NE(err.find("from 16 to 400"), std::string::npos) << err;
  }
}

TEST(SettingsTest, AScreenDumpIsTriedWithoutLeavingAFile) {
  std::string path = testing::TempDir() + "velkan_dump_probe.txt";
  // A file left by an earlier run would make the last check fail.
  unlink(path.c_str());
  EnvGuard g("VPC_SCREEN_DUMP", path.c_str());
  host::MachineSettings s;
  std::string err;
  ASSERT_TRUE(host::ReadSettings(&s, &err)) << err;
  EXPECT_EQ(s.screenDump, path);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the try left the file behind";
}

TEST(SettingsTest, WordsAreTakenInAnyCase) {
  EnvGuard a("VPC_CONSOLE", "Headless");
  EnvGuard b("VPC_VIDEO", "MONO");
  EnvGuard c("VPC_MACHINE", "PS2");
  EnvGuard d("VPC_UART2", "16550A");
  EnvGuard e("VPC_UART3", "Absent");
  host::MachineSettings s;
  std::string err;
  ASSERT_TRUE(host::ReadSettings(&s, &err)) << err;
  EXPECT_EQ(s.console, host::ConsoleChoice::kHeadless);
  EXPECT_EQ(s.video, host::VideoChoice::kMono);
  EXPECT_EQ(s.machine, host::MachineChoice::kPs2);
  EXPECT_EQ(s.uart[1].model, "16550a");
  EXPECT_EQ(s.uart[2].model, "absent");
}

}  // namespace
