// The shipped COMMAND.COM in a real terminal with each shell a sysop may have: the DOS
// prompt shown as data (a folder name that is shell code runs nothing), the folder in
// it following cd, EXIT, and nothing left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/missing_tool.h"
#include "tests/support/tmux.h"

namespace {

namespace fs = std::filesystem;

struct Shell {
  const char* name;
  const char* program;  // the shell, or busybox to be run as "ash"
};

void PrintTo(const Shell& s, std::ostream* os) {
  *os << s.name;
}

class CommandProcessor : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
    if (access(GetParam().program, X_OK) != 0)
      VELKAN_SKIP_WITHOUT_TOOL(GetParam().program << " is not installed (scripts/install-deps.sh)");
    char tmpl[] = "/tmp/velkan_command_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir / "tmp");
    shell = GetParam().program;
    if (shell.filename() == "busybox") {
      fs::create_symlink(shell, dir / "ash");
      shell = dir / "ash";
    }
  }
  void TearDown() override {
    tmux.Kill();
    if (!dir.empty()) fs::remove_all(dir);
  }

  testsupport::TmuxSession tmux;
  fs::path dir, shell;
};

TEST_P(CommandProcessor, ThePromptIsDataAndFollowsTheFolder) {
  // Both substitution forms are in the name, so a shell that expanded it would create X or Y.
  const std::string hostile = "d$(touch X)`touch Y`";
  fs::path folder = dir / hostile;
  fs::create_directory(folder);
  // In PROMPT, $$ gives a dollar sign, $_ a new line, $p the folder and $g the closing >.
  std::string command = "cd " + testsupport::ShellQuote(folder.string()) +
                        " && TMPDIR=" + testsupport::ShellQuote((dir / "tmp").string()) +
                        " SHELL=" + testsupport::ShellQuote(shell.string()) +
                        " PROMPT='Costs $$5 `x` $$(y)$_$p$g' " + VELKAN_BINARY_DIR + "/COMMAND.COM";
  ASSERT_TRUE(tmux.Start(command, 120, 25));
  ASSERT_TRUE(tmux.WaitFor("Costs $5 `x` $(y)\n" + folder.string() + ">")) << tmux.Capture();
  tmux.SendText("mkdir sub && cd sub");
  tmux.SendKeys({"Enter"});
  EXPECT_TRUE(tmux.WaitFor(folder.string() + "/sub>")) << tmux.Capture();
  tmux.SendText("EXIT");
  tmux.SendKeys({"Enter"});
  EXPECT_EQ(tmux.WaitForExit(), 0) << tmux.Capture();
  // The walk is recursive because a stray touch would write to whichever folder was current then.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_NE(e.path().filename(), "X") << "the folder's name ran as a command";
    EXPECT_NE(e.path().filename(), "Y") << "the folder's name ran as a command";
  }
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the start files were left behind";
}

// Shell code after the last $p is data as much as before it.
TEST_P(CommandProcessor, CodeAfterTheFolderInThePromptRunsNothing) {
  fs::path folder = dir / "plain";
  fs::create_directory(folder);
  std::string command = "cd " + testsupport::ShellQuote(folder.string()) +
                        " && TMPDIR=" + testsupport::ShellQuote((dir / "tmp").string()) +
                        " SHELL=" + testsupport::ShellQuote(shell.string()) +
                        " PROMPT='$p$g$(touch Z)`touch W`' " + VELKAN_BINARY_DIR + "/COMMAND.COM";
  ASSERT_TRUE(tmux.Start(command, 120, 25));
  // "$(" is a DOS code the prompt drops; the rest is shown as it is.
  ASSERT_TRUE(tmux.WaitFor(folder.string() + ">touch Z)`touch W`")) << tmux.Capture();
  tmux.SendText("echo shown; EXIT");
  tmux.SendKeys({"Enter"});
  EXPECT_EQ(tmux.WaitForExit(), 0) << tmux.Capture();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_NE(e.path().filename(), "Z") << "the prompt's text ran as a command";
    EXPECT_NE(e.path().filename(), "W") << "the prompt's text ran as a command";
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CommandProcessor,
                         ::testing::Values(Shell{"bash", "/bin/bash"}, Shell{"dash", "/bin/dash"},
                                           Shell{"zsh", "/bin/zsh"}, Shell{"mksh", "/bin/mksh"},
                                           Shell{"busybox", "/bin/busybox"}),
                         [](const ::testing::TestParamInfo<Shell>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// A $SHELL that reads no $ENV start file gets none made for it: nothing is left in
// TMPDIR after it.
TEST(CommandProcessorShells, AShellThatReadsNoStartFileLeavesNoFolderBehind) {
  if (!testsupport::TmuxAvailable()) VELKAN_SKIP_WITHOUT_TOOL("tmux is not installed");
  char tmpl[] = "/tmp/velkan_command_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::create_directory(dir / "tmp");
  fs::path other = dir / "othershell";
  {
    std::ofstream script(other);
    script << "#!/bin/sh\necho \"other shell $*\"\nread line\n";
  }
  fs::permissions(other, fs::perms::owner_all);
  testsupport::TmuxSession tmux;
  ASSERT_TRUE(tmux.Start("cd " + testsupport::ShellQuote(dir.string()) +
                         " && TMPDIR=" + testsupport::ShellQuote((dir / "tmp").string()) +
                         " SHELL=" + testsupport::ShellQuote(other.string()) + " " +
                         VELKAN_BINARY_DIR + "/COMMAND.COM"));
  EXPECT_TRUE(tmux.WaitFor("other shell -i")) << tmux.Capture();
  tmux.SendKeys({"Enter"});
  EXPECT_EQ(tmux.WaitForExit(), 0) << tmux.Capture();
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "a start file's folder was left behind";
  tmux.Kill();
  fs::remove_all(dir);
}
