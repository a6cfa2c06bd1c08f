// Every file in tests/pc/transcripts is one test case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "transcript_harness.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> TranscriptFiles() {
  std::vector<std::string> files;
  fs::path dir = fs::path(VELKAN_SOURCE_DIR) / "tests" / "pc" / "transcripts";
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".vpt") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, Passes) {
  for (const std::string& f : vpctest::RunTranscript(GetParam())) ADD_FAILURE() << f;
}

std::string CaseName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).stem().string();
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Devices, Transcript, ::testing::ValuesIn(TranscriptFiles()), CaseName);

}  // namespace
