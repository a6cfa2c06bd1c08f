// A machine with DOS over a scratch folder of the test's own, mapped as drive D:.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_clock.h"
#include "host/host_files.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"

namespace dostest {

// Gives each test a freshly reset machine over its own temporary folder. The machine is global
// state, so the DOS helpers are static; just the folder's path lives in the object.
class DosFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/velkan-dos-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
    pc::StartClockFromHost();
    pc::SetHostFiles(&host::TheHostFiles());
    pc::DosConfig c;
    // Drives count from 0 for A:, so index 3 is D:.
    c.drives[3] = dir;
    c.currentDrive = 3;
    c.currentFolder = dir;
    pc::InstallDos(c);
  }
  void TearDown() override {
    std::error_code ec;
    // A folder without permissions could be neither listed nor emptied, so rights come back first,
    // from the top down.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
  }

  std::string HostPath(const std::string& rel) const { return dir + "/" + rel; }
  void MakeFile(const std::string& rel, const std::string& content) const {
    std::ofstream(HostPath(rel), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string.
  std::string FileText(const std::string& rel) const {
    std::ifstream in(HostPath(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Puts an ASCIIZ text into a low scratch area of conventional memory for DS:DX.
  static pc::FarPtr Text(const std::string& s, uint16_t slot = 0) {
    // Slots lie 0x100 bytes apart, so texts needed at the same time take different slots.
    pc::FarPtr p(0x9F80, uint16_t(slot * 0x100));
    std::memcpy(pc::Mem(p), s.c_str(), s.size() + 1);
    return p;
  }
  static pc::Registers Call(uint16_t ax, pc::Registers r = {}) {
    r.ax = ax;
    // Cleared first, so a carry seen afterwards comes from the call.
    r.flags = 0;
    pc::Intr(0x21, r);
    return r;
  }
  static bool Failed(const pc::Registers& r) { return r.flags & pc::kFlagCarry; }
  static pc::Registers PathCall(uint16_t ax, const std::string& path, uint16_t cx = 0) {
    pc::Registers r;
    pc::FarPtr p = Text(path);
    r.ds = p.seg;
    r.dx = p.ofs;
    r.cx = cx;
    return Call(ax, r);
  }
  // Opens with an access and sharing byte; the handle or -(DOS error).
  static int Open(const std::string& path, uint8_t mode) {
    pc::Registers r = PathCall(uint16_t(0x3D00 | mode), path);
    return Failed(r) ? -int(r.ax) : int(r.ax);
  }
  static void CloseHandle(int h) {
    pc::Registers r;
    r.bx = uint16_t(h);
    Call(0x3E00, r);
  }
  // Tells more than AX did: a sharing violation gives 5 there and 0x20 here.
  static uint16_t ExtendedError() { return Call(0x5900).ax; }

  std::string dir;
};

}  // namespace dostest
