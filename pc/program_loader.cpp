/*
 * Turns a load request into a DOS process. The environment is assembled in a host buffer first, so
 * its size is known before one DOS block is allocated for it and a second for the PSP, image area
 * and heap. Then both blocks get their owner and name, the PSP is built and the new process
 * becomes current. The image area is only reserved here, and its segment is returned to the
 * caller. The second LoadProgram wraps the first and turns its error code into text.
 */
#include "pc/program_loader.h"

#include <cstring>

#include "pc/cpu.h"
#include "pc/dos.h"

namespace pc {

namespace {

constexpr uint32_t kMaxEnvironment = 32 * 1024;
constexpr uint16_t kPspParagraphs = 0x10;

uint16_t Paragraphs(uint32_t bytes) {
  // Rounds up to whole 16-byte paragraphs: 16 bytes take 1, 17 bytes take 2.
  return uint16_t((bytes + 15) / 16);
}

std::string BaseName(const std::string& path) {
  // Cuts after the last separator or drive colon, then at the first dot: C:\BBS\door.exe gives
  // DOOR.
  size_t cut = path.find_last_of("\\/:");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return name;
}

}  // namespace

std::string CommandTail(const std::vector<std::string>& arguments) {
  std::string tail;
  for (const std::string& a : arguments) tail += " " + a;
  // The PSP's 128-byte tail area also holds a length byte and a closing carriage return, which
  // leaves 126.
  if (tail.size() > 126) tail.resize(126);
  return tail;
}

LoadResult LoadProgram(const LoadRequest& request) {
  LoadResult res;
  if (!DosInstalled()) {
    res.error = 1;
    return res;
  }
  std::string path;
  if (DosFullPath(request.programPath, path)) path = request.programPath;

  // The environment block: the strings, an empty one, a word 1, the program's path.
  std::vector<uint8_t> env;
  for (const std::string& e : request.environment) {
    if (e.empty() || e.find('=') == std::string::npos) continue;
    // Besides the string and its zero, room is kept for the empty string, the word and the path
    // with its zero. The first string that does not fit ends the copy, even if a later one would.
    if (env.size() + e.size() + 1 + 3 + path.size() + 1 > kMaxEnvironment) break;
    env.insert(env.end(), e.begin(), e.end());
    env.push_back(0);
  }
  // With no strings the block must still begin with two zero bytes.
  if (env.empty()) env.push_back(0);
  env.push_back(0);
  env.push_back(1);
  env.push_back(0);
  env.insert(env.end(), path.begin(), path.end());
  env.push_back(0);

  uint32_t imageParas = Paragraphs(request.imageSize);
  uint32_t heapParas = request.heapKb * 64;
  uint32_t blockParas = kPspParagraphs + imageParas + heapParas;
  // Checked in 32 bits, before the count is narrowed for DosAllocate. The default request needs 16
  // + 4096 + 16384 = 20496 paragraphs.
  if (blockParas > 0xFFFF) {
    res.error = 8;
    return res;
  }

  uint16_t envSeg = 0, pspSeg = 0, largest = 0;
  if (uint16_t e = DosAllocate(Paragraphs(uint32_t(env.size())), 0xFFFF, envSeg, largest)) {
    res.error = e;
    return res;
  }
  if (uint16_t e = DosAllocate(uint16_t(blockParas), 0xFFFF, pspSeg, largest)) {
    // A failed load must not leave the environment block allocated.
    DosFree(envSeg);
    res.error = e;
    return res;
  }
  std::memcpy(Mem(FarPtr(envSeg, 0)), env.data(), env.size());
  // Both blocks belong to the new process.
  SetRawW((uint32_t(envSeg - 1) << 4) + 1, pspSeg);
  SetRawW((uint32_t(pspSeg - 1) << 4) + 1, pspSeg);
  std::string name = BaseName(path);
  DosSetBlockName(pspSeg, name);
  DosSetBlockName(envSeg, name);

  // Read before SetCurrentPsp below, or the process would become its own parent.
  uint16_t parent = CurrentPsp();
  uint16_t memTop = uint16_t(pspSeg + blockParas);
  BuildPsp(pspSeg, parent, memTop, envSeg, CommandTail(request.arguments));
  SetCurrentPsp(pspSeg);
  SetCurrentDta(FarPtr(pspSeg, psp::kTail));

  res.pspSegment = pspSeg;
  res.envSegment = envSeg;
  res.imageSegment = uint16_t(pspSeg + kPspParagraphs);
  res.heapStart = FarPtr(uint16_t(res.imageSegment + imageParas), 0);
  res.heapParagraphs = heapParas;
  SetProgramCodeSegment(res.imageSegment);
  return res;
}

bool LoadProgram(const LoadRequest& request, LoadResult& result, std::string* error) {
  result = LoadProgram(request);
  if (result.error == 0) return true;
  if (error) {
    switch (result.error) {
      case 1:
        *error = "DOS is not installed";
        break;
      case 8:
        *error = "not enough conventional memory for the program and a heap of " +
                 std::to_string(request.heapKb) + " KiB";
        break;
      default:
        *error = "DOS error " + std::to_string(result.error);
        break;
    }
  }
  return false;
}

}  // namespace pc
