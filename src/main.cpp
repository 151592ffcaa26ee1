// Placeholder; replaced by the real implementation.
#include "core/globals.h"
#include "core/command_line.h"
#include "core/main_loop.h"

int main(int argc, char** argv) {
  using namespace wendlock::core;
  Core().FParams.assign(argv + 1, argv + argc);
  InitVorn();
  return CheckConsole() ? 0 : 0;
}
