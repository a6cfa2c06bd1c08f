/*
 * Loads a program into emulated DOS memory and reads back the raw structures it would find there.
 * The test walks from the PSP to the environment and then to the memory control blocks, using the
 * segments the loader returned. The other tests cover the limits: a command tail that is too long
 * or empty, and a heap that cannot fit.
 */
#include "pc/program_loader.h"
#include "tests/pc/dos_fixture.h"

namespace {

class Loader : public dostest::DosFixture {
 protected:
  pc::LoadResult Load(std::vector<std::string> args, uint32_t heapKb = 256) {
    pc::LoadRequest request;
    request.programPath = "C:\\Doors\\tarnelix.exe";
    request.arguments = std::move(args);
    request.environment = {"PCEXPRESS=C:\\BBS\\", "PATH=C:\\DOS"};
    request.heapKb = heapKb;
    return pc::LoadProgram(request);
  }
};

TEST_F(Loader, BuildsEnvironmentPspAndBlock) {
  // Read first, because loading makes the new PSP the current one.
  uint16_t parent = pc::CurrentPsp();
  pc::LoadResult res = Load({"-N3", "/L"});
  ASSERT_EQ(res.error, 0);
  EXPECT_EQ(pc::CurrentPsp(), res.pspSegment);
  EXPECT_EQ(pc::ProgramCodeSegment(), res.imageSegment);
  uint32_t psp = uint32_t(res.pspSegment) << 4;
  // CD 20 is the INT 20h instruction that opens every PSP.
  EXPECT_EQ(*pc::Mem(psp), 0xCD);
  EXPECT_EQ(*pc::Mem(psp + 1), 0x20);
  EXPECT_EQ(pc::RawW(psp + pc::psp::kParent), parent);
  EXPECT_EQ(pc::RawW(psp + pc::psp::kEnvSeg), res.envSegment);
  // The command tail: length, text with its leading blank, CR.
  EXPECT_EQ(*pc::Mem(psp + 0x80), 7);
  // Blank, -N3, blank, /L makes 1 + 3 + 1 + 2 = 7; the CR is stored but not counted.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pc::Mem(psp + 0x81)), 8), " -N3 /L\r");
  // The standard handles were inherited.
  for (int h = 0; h < 5; ++h) EXPECT_NE(*pc::Mem(psp + 0x18 + h), 0xFF);
  EXPECT_EQ(*pc::Mem(psp + 0x18 + 5), 0xFF);

  // Environment: strings, the empty one, word 1, the full path.
  const char* env = reinterpret_cast<const char*>(pc::Mem(pc::FarPtr(res.envSegment, 0)));
  EXPECT_STREQ(env, "PCEXPRESS=C:\\BBS\\");
  size_t at = std::strlen(env) + 1;
  EXPECT_STREQ(env + at, "PATH=C:\\DOS");
  at += std::strlen(env + at) + 1;
  // Here at is the empty string that ends the list, so the word follows at + 1 and the path at +
  // 3.
  EXPECT_EQ(env[at], 0);
  EXPECT_EQ(pc::RawW(pc::FarPtr(res.envSegment, uint16_t(at + 1)).Linear()), 1);
  EXPECT_STREQ(env + at + 3, "C:\\DOORS\\TARNELIX.EXE");

  // One block holds the PSP, the image and the heap, owned by the PSP; the rest is free.
  uint32_t mcb = uint32_t(res.pspSegment - 1) << 4;
  EXPECT_EQ(pc::RawW(mcb + 1), res.pspSegment);
  EXPECT_EQ(pc::RawW(pc::FarPtr(res.envSegment - 1, 1).Linear()), res.pspSegment);
  uint16_t size = pc::RawW(mcb + 3);
  // In paragraphs: 0x10 for the PSP, 0x1000 for a 64 KiB image and 64 per KiB of heap, 0x5010
  // together.
  EXPECT_EQ(size, 0x10 + 0x1000 + 256 * 64);
  EXPECT_EQ(pc::RawW(psp + pc::psp::kMemTop), res.pspSegment + size);
  EXPECT_EQ(res.heapStart, pc::FarPtr(uint16_t(res.imageSegment + 0x1000), 0));
  EXPECT_EQ(res.heapParagraphs, 256u * 64);
  uint32_t next = uint32_t(res.pspSegment + size) << 4;
  EXPECT_EQ(pc::RawW(next + 1), 0);  // free for children
  EXPECT_EQ(*pc::Mem(next), 'Z');
  // One paragraph less, for the control block itself.
  EXPECT_EQ(pc::RawW(next + 3), pc::kMemoryTopSeg - (res.pspSegment + size) - 1);
}

TEST_F(Loader, TailIsCutAt126AndEmptyWithoutArguments) {
  EXPECT_EQ(pc::CommandTail({}), "");
  EXPECT_EQ(pc::CommandTail({"a", "bc"}), " a bc");
  // Length byte, 126 characters and the CR fill the PSP's 128-byte tail area exactly.
  EXPECT_EQ(pc::CommandTail({std::string(200, 'x')}).size(), 126u);
  pc::LoadResult res = Load({});
  EXPECT_EQ(*pc::Mem(pc::FarPtr(res.pspSegment, 0x80)), 0);
  EXPECT_EQ(*pc::Mem(pc::FarPtr(res.pspSegment, 0x81)), 0x0D);
}

TEST_F(Loader, TooLargeAHeapIsAClearFailure) {
  std::string error;
  pc::LoadResult res;
  pc::LoadRequest request;
  request.programPath = "C:\\X.EXE";
  request.heapKb = 700;
  EXPECT_FALSE(pc::LoadProgram(request, res, &error));
  // DOS error 8 is insufficient memory; 700 KiB is more than the 640 KiB of conventional memory.
  EXPECT_EQ(res.error, 8);
  EXPECT_NE(error.find("700 KiB"), std::string::npos);
}

}  // namespace
