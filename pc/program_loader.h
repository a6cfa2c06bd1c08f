// Loads the program into the virtual DOS as DOS's loader would: the environment
// block, the PSP and the program's own block (image area, then the heap).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pc/memory.h"

namespace pc {

struct LoadRequest {
  std::string programPath;               // the program's DOS path
  std::vector<std::string> arguments;    // argv[1..]
  std::vector<std::string> environment;  // NAME=value
  uint32_t imageSize = 64 * 1024;        // bytes
  uint32_t heapKb = 256;
};

struct LoadResult {
  uint16_t error = 0;  // a DOS error code; 0 = loaded
  uint16_t pspSegment = 0;
  uint16_t envSegment = 0;
  uint16_t imageSegment = 0;
  FarPtr heapStart;
  uint32_t heapParagraphs = 0;
};

// Needs DOS installed. The new process becomes the current one; the memory above
// its block stays free for children.
LoadResult LoadProgram(const LoadRequest& request);
// The same, with a message for the user when it fails.
bool LoadProgram(const LoadRequest& request, LoadResult& result, std::string* error);

// The command tail DOS gives for these arguments: a leading blank, the arguments
// joined by blanks, at most 126 characters.
std::string CommandTail(const std::vector<std::string>& arguments);

}  // namespace pc
