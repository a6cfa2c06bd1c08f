/*
 * Boots with an empty main routine; BootAndRun's result becomes the exit code.
 */
#include "pc/boot.h"

namespace {
void TarnelixMain() {}
}  // namespace

int main(int argc, char** argv) { return pc::BootAndRun(argc, argv, TarnelixMain); }
