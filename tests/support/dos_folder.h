// A temporary folder that the virtual DOS has as its current directory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/host_clock.h"
#include "host/host_files.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "rt/files.h"

namespace velkan {

// Gives each test a new temporary folder on the host and a reset machine whose DOS has that folder
// as its current one. SetUp resets the machine before it installs the clock, host files and DOS;
// TearDown restores the I/O settings and deletes the folder.
class DosFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkan_util_XXXXXX";
    // mkdtemp fills in the name in place, so folder is set afterwards; a failed assertion leaves
    // SetUp with folder still empty.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::StartClockFromHost();
    pc::SetHostFiles(&host::TheHostFiles());
    pc::DosConfig config;
    config.currentFolder = folder.string();
    pc::InstallDos(config);
    rt::IoChecking = true;
    rt::FileMode = 2;
    rt::IOResult();
  }
  void TearDown() override {
    rt::IoChecking = true;
    rt::FileMode = 2;
    std::filesystem::remove_all(folder);
  }
  void WriteHostFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(folder / name, std::ios::binary);
    out << bytes;
  }
  std::string ReadHostFile(const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path folder;
};

}  // namespace velkan
