// libFuzzer target for the command-line switch reader. For every switch the program reads, and
// for a name taken from the input, FindSwitch must give what the switch rules give when
// written out plainly; the option texts then go through the item checks as the actions pass
// them, which must refuse or accept without any exception.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/administration.h"
#include "app/app_globals.h"
#include "app/command_line.h"
#include "core/globals.h"
#include "fuzz_input.h"
#include "platform/text.h"

namespace {

using wendlock::app::FindSwitch;
using wendlock::app::SwitchValue;
using wendlock::fuzz::Require;
namespace app = wendlock::app;
namespace platform = wendlock::platform;

constexpr std::array<std::string_view, 24> kSwitches = {
    "help",  "version", "config", "value", "new",   "edit",    "list",    "delete",
    "start", "name",    "host",   "port",  "prot",  "remhost", "remport", "user",
    "pass",  "secure",  "buffer", "queue", "limit", "wait",    "enable",  "allow"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The switch rules, written out again: the first parameter "-" + name + anything (name letters
// caseless) counts; its value is what follows the name without one ":", or, when nothing
// follows, the next parameter unless that is a switch too.
SwitchValue ModelSwitch(const std::vector<std::string>& params, std::string_view name) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& parameter = params[i];
    if (parameter.size() < name.size() + 1 || parameter[0] != '-') {
      continue;
    }
    bool matches = true;
    for (std::size_t k = 0; k < name.size(); ++k) {
      matches = matches && Lower(parameter[k + 1]) == Lower(name[k]);
    }
    if (!matches) {
      continue;
    }
    std::string rest = parameter.substr(name.size() + 1);
    if (rest.empty()) {
      const bool next_is_value = i + 1 < params.size() && !params[i + 1].starts_with('-');
      return {true, next_is_value ? params[i + 1] : std::string()};
    }
    return {true, rest.front() == ':' ? rest.substr(1) : rest};
  }
  return {};
}

std::string Option(std::string_view name) { return platform::Trim(FindSwitch(name).value); }

std::string LowerOption(std::string_view name) { return platform::LowerCase(Option(name)); }

// The checks each -new action runs on the option texts before creating anything.
void CheckOptions() {
  const std::string name = platform::BlankControls(Option("name"));
  const std::string host = LowerOption("host");
  const std::string port = Option("port");
  const std::string remhost = LowerOption("remhost");
  const std::string remport = Option("remport");
  static_cast<void>(app::CheckProxyServer(name, host, port));
  static_cast<void>(app::CheckPortMapper(name, host, port, remhost, remport));
  static_cast<void>(app::CheckDomainResolver(platform::LowerCase(name)));
  static_cast<void>(app::CheckAccessRestriction(name, host, port, remhost, remport));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The checks' refusal lines go nowhere; libFuzzer reports on standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Require(null != -1 && ::dup2(null, STDOUT_FILENO) != -1);
  ::close(null);
  return 0;
}

// Input: the parameters, separated by NUL bytes as the kernel hands them over. The first
// parameter, without its "-", is also looked up as a switch name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> params;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    params.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  app::App().FParams = params;

  for (const std::string_view name : kSwitches) {
    const SwitchValue found = FindSwitch(name);
    const SwitchValue expected = ModelSwitch(params, name);
    Require(found.found == expected.found && found.value == expected.value);
  }
  if (!params.empty()) {
    const std::string_view own =
        std::string_view(params.front()).substr(params.front().empty() ? 0 : 1);
    const SwitchValue found = FindSwitch(own);
    const SwitchValue expected = ModelSwitch(params, own);
    Require(found.found == expected.found && found.value == expected.value);
  }
  CheckOptions();
  return 0;
}
