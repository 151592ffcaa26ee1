// The program entry: the links between the layers, the start-up, the one action of the command
// line, the polling loop after a successful start, and the shutdown. An error that reaches
// here is reported in one line and ends the process with exit code 1 without the shutdown.
#include <exception>

#include "app/app_globals.h"
#include "app/command_line.h"
#include "app/layer_links.h"
#include "app/main_loop.h"
#include "core/fatal_report.h"

int main(int argc, char** argv) {
  namespace app = wendlock::app;
  try {
    app::LinkLayers();
    app::App().FParams.assign(argv + 1, argv + argc);
    app::InitVorn();
    app::FRunning.store(true);
    if (app::CheckConsole()) {
      // A signal caught during the start action has already cleared FRunning; then the loop
      // does not run at all.
      app::RunMainLoop();
    } else {
      app::FRunning.store(false);
    }
    app::ResetWndIcon();
    app::SaveAndClose(false);
  } catch (...) {
    wendlock::core::ReportAndExit(std::current_exception());
  }
  return 0;
}
