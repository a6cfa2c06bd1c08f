// caller: dials a door like a caller would and shows its screen. See host/caller.h.
#include <cstdio>

#include "host/caller.h"

int main(int argc, char** argv) {
  return host::RunCaller(argc, argv, stdout, stderr);
}
