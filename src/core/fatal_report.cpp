// The top-level error report and the immediate exit after it.
#include "core/fatal_report.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>

#include "core/event_log.h"
#include "platform/errors.h"

namespace wendlock::core {
namespace {

struct KindAndMessage {
  std::string kind;
  std::string message;
};

KindAndMessage Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::EError& e) {
    return {e.Kind(), e.what()};
  } catch (const std::bad_alloc&) {
    return {"EOutOfMemory", "Out of memory"};
  } catch (const std::system_error& e) {
    return {"EOSError", e.what()};
  } catch (const std::exception& e) {
    return {"EError", e.what()};
  } catch (...) {
    return {"EError", "Unknown error"};
  }
}

}  // namespace

std::string FatalReport(const std::exception_ptr& error) {
  const KindAndMessage described = Describe(error);
  return "[" + described.kind + "] Exception: " + CleanMessage(described.message) + "\n";
}

void ReportAndExit(const std::exception_ptr& error) noexcept {
  try {
    WriteConsoleRaw(FatalReport(error));
  } catch (...) {
    // Standard output itself failed; there is nowhere left to report to.
  }
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace wendlock::core
