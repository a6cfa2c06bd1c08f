// Every file in tests/pc/transcripts is one test case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "transcript_harness.h"

namespace {

namespace fs = std::filesystem;

// Paths are kept whole, so a test's parameter can be opened from whatever directory the tests run
// in as long as the source directory is absolute.
std::vector<std::string> TranscriptFiles() {
  std::vector<std::string> files;
  fs::path dir = fs::path(VELKAN_SOURCE_DIR) / "tests" / "pc" / "transcripts";
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".vpt") files.push_back(e.path().string());
  // directory_iterator gives no fixed order; sorting keeps the order of the cases the same from
  // run to run.
  std::sort(files.begin(), files.end());
  return files;
}

class Transcript : public ::testing::TestWithParam<std::string> {};

// ADD_FAILURE does not end the test, so one run reports each failure the transcript returned.
TEST_P(Transcript, Passes) {
  for (const std::string& f : vpctest::RunTranscript(GetParam())) ADD_FAILURE() << f;
}

// gtest takes only letters, digits and underscores in a case name: "a-b.vpt" becomes "a_b". Two
// files whose names differ just in replaced characters would clash.
std::string CaseName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).stem().string();
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The log is strict: an event no line of the transcript expected fails it.
TEST(TranscriptLog, AnUnexpectedEventFailsTheTranscript) {
  struct Case {
    const char* name;
    const char* script;
    const char* failure;  // "" for none
  };
  const Case cases[] = {
      {"irq expected",
       "pic\nuart 16550a 3F8 irq4\nout mcr 08\nout ier 02\nexpect irq4 high\nin iir\nexpect irq4 "
       "low\n",
       ""},
      {"irq unexpected", "pic\nuart 16550a 3F8 irq4\nout mcr 08\nout ier 02\nin iir\n",
       "unexpected event: irq4 high"},
      {"dtr unexpected", "uart 16550a 3F8 irq4\nout mcr 01\nin lsr\n",
       "unexpected event: line dtr on"},
      {"byte never expected", "uart 16550a 3F8 irq4\nout thr 41\nwait 2ms\n",
       "unexpected event: line tx 41"},
  };
  for (const Case& k : cases) {
    // The process id keeps test processes running side by side from sharing a file.
    fs::path file = fs::temp_directory_path() / ("vpt_log_" + std::to_string(getpid()) + ".vpt");
    // The unnamed stream closes at the end of this statement, so the script is on disk before
    // RunTranscript reads it.
    std::ofstream(file) << k.script;
    std::vector<std::string> failures = vpctest::RunTranscript(file.string());
    fs::remove(file);
    if (!*k.failure) {
      EXPECT_TRUE(failures.empty()) << k.name << ": " << (failures.empty() ? "" : failures[0]);
      continue;
    }
    // Stops here on an empty list, since the next line reads failures[0].
    ASSERT_FALSE(failures.empty()) << k.name;
    EXPECT_NE(failures[0].find(k.failure), std::string::npos) << k.name << ": " << failures[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, Transcript, ::testing::ValuesIn(TranscriptFiles()), CaseName);

}  // namespace
