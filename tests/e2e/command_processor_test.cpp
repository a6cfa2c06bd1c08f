// The shipped COMMAND.COM in a real terminal with each shell a sysop may have: the DOS
// prompt shown as data (a folder name that is shell code runs nothing), the folder in
// it following cd, EXIT, and nothing left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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
  const std::string hostile = "d$(touch X)`touch Y`";
  fs::path folder = dir / hostile;
  fs::create_directory(folder);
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
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_NE(e.path().filename(), "X") << "the folder's name ran as a command";
    EXPECT_NE(e.path().filename(), "Y") << "the folder's name ran as a command";
  }
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the start files were left behind";
}

INSTANTIATE_TEST_SUITE_P(Shells, CommandProcessor,
                         ::testing::Values(Shell{"bash", "/bin/bash"}, Shell{"dash", "/bin/dash"},
                                           Shell{"zsh", "/bin/zsh"}, Shell{"mksh", "/bin/mksh"},
                                           Shell{"busybox", "/bin/busybox"}),
                         [](const ::testing::TestParamInfo<Shell>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
