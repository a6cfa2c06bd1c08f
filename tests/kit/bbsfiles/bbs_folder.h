// A BBS folder in a temporary directory, seen through the virtual DOS as its current
// directory, with the session and the loaded records back at their start values.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/conference.h"
#include "kit/session/door_session.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "rt/files.h"
#include "tests/support/dos_folder.h"

namespace velkan {

class BbsFolderTest : public DosFolderTest {
 protected:
  void SetUp() override {
    DosFolderTest::SetUp();
    session = DoorSession{};
    dropFile = DropFileRecord{};
    bbsConfig = BbsConfigRecord{};
    conferenceRecord = ConferenceRecord{};
  }

  // The folder as a BBS directory: drive, path and the closing backslash.
  rt::CountedString FolderDirectory() const {
    return rt::CountedString("C:" + folder.string() + "\\");
  }
  rt::CountedString DosPath(const char* name) const {
    return FolderDirectory() + rt::CountedString(name);
  }

  template <typename Record>
  static std::string Bytes(const Record& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  }

  // Another node's open that refuses everyone else.
  void HoldDenyAll(rt::FileRec& f, const char* name, uint16_t recordSize) {
    rt::FileMode = 0x12;
    rt::Assign(f, DosPath(name));
    rt::IoChecking = false;
    rt::Reset(f, recordSize);
    ASSERT_EQ(rt::IOResult(), 0);
    rt::IoChecking = true;
    rt::FileMode = 2;
  }
};

}  // namespace velkan
