// The help text, the version line and the -config action. Main thread.
#include "app/console_actions.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "app/command_line.h"
#include "app/settings_file.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "core/validators.h"
#include "platform/date_time.h"
#include "platform/text.h"

namespace wendlock::app {
namespace {

// Builds the console's help and version texts and carries out a request to show or change a
// configuration variable. CheckConsole answers help and version before it loads any settings, but
// calls RunConfigAction only after LoadSettings and while it holds the settings lock. That action
// reads -value itself through FindSwitch, then either prints a listing or hands the trimmed value
// to SetVariable. A change goes straight into the shared core::Core() state and reaches the
// settings file only when SetVariable reports success.
constexpr std::array<std::string_view, 30> kHelpLines{
    kProductBanner,
    "",
    "[*] Available actions:",
    "",
    "-new <type> - New item for: [proxy, mapper, domain, access]",
    "-edit <type> - Edit item for: [proxy, mapper, domain, access]",
    "-list [type] - List items for: [proxy, mapper, domain, access]",
    "-delete <type> - Delete item for: [proxy, mapper, domain, access]",
    "-start - Start all servers",
    "-config -value [value] - Show and set settings",
    "-version - Show version",
    "-help - Show help",
    "",
    "[*] Available options:",
    "",
    "-name <name> - Item name for: [proxy, mapper, domain, access]",
    "-host <host> - Listening IP address for: [proxy, mapper, access]",
    "-port <port> - Listening port for: [proxy, mapper, access]",
    "-remhost <host> - Remote IP address or domain for: [mapper, access]",
    "-remport <port> - Remote port for: [mapper, access]",
    "-prot <prot> - Protocol for: [proxy: https, socks, socks5, socks4], [mapper: tcp, udp, "
    "both], [domain: ipv4, ipv6]",
    "-user [user] - Authorization username for: [proxy]",
    "-pass [pass] - Authorization password for: [proxy]",
    "-secure [vers] - Connection encryption for: [proxy, mapper: none, tls10, tls11, tls12, "
    "tls13]",
    "-buffer [size] - Write buffer size in KB for: [proxy, mapper]",
    "-queue [count] - Listening queue limit for: [proxy, mapper]",
    "-limit [count] - Concurrent connections limit for: [proxy, mapper]",
    "-wait [time] - Socket timeout in seconds for: [proxy, mapper, domain]",
    "-enable [1/0] - Enable or disable item for: [proxy, mapper, domain, access]",
    "-allow [1/0] - Allow or deny action for: [access]",
};

// Cut from the library's text so that the version line does not say "OpenSSL: OpenSSL ...".
constexpr std::string_view kOpenSslPrefix = "OpenSSL ";
constexpr std::string_view kZlibVersion = "1.2.5";

// A Boolean configuration variable: its word, its description, where it lives and what an
// unreadable -value gives.
struct BooleanVariable {
  std::string_view word;
  std::string_view description;
  // A pointer to member, so one loop can read or set whichever flag the row names.
  bool core::CoreGlobals::*field;
  bool fallback;
};

// Rows are listed in this order. Words must be lower case, because RunConfigAction lower-cases
// what the operator typed before it is compared.
constexpr std::array<BooleanVariable, 5> kBooleanVariables{{
    {"log", " - Write log to file", &core::CoreGlobals::FConfLog, false},
    {"error", " - Log connection exceptions", &core::CoreGlobals::FConfError, false},
    {"https", " - Log HTTPS proxy requests", &core::CoreGlobals::FConfHTTPS, false},
    {"update", " - Check for updates", &core::CoreGlobals::FConfUpdate, true},
    {"stats", " - Show statistics in window title", &core::CoreGlobals::FConfStats, true},
}};

// The descriptions carry their own leading " - ", since the listing appends them directly to the
// value.
constexpr std::string_view kTimeDescription = " - Log time format";
constexpr std::string_view kDnsDescription = " - DNS lookup server IP or zero for random";
constexpr std::string_view kDnsIntDescription = " - Interval in minutes or zero to disable";

std::string_view BooleanText(bool value) { return value ? "1" : "0"; }

std::string JoinHelpLines() {
  std::string text(kHelpLines.front());
  // The first line is already in the text, so a line feed goes before each later one and none ends
  // the text.
  for (std::size_t i = 1; i < kHelpLines.size(); ++i) {
    text += '\n';
    text += kHelpLines[i];
  }
  return text;
}

std::string ConfigListing() {
  const core::CoreGlobals& core = core::Core();
  std::string text = "[*] Configuration variables:\n\n";
  text += "time = " + core.FConfTime + std::string(kTimeDescription) + "\n";
  for (const BooleanVariable& variable : kBooleanVariables) {
    text += variable.word;
    text += " = ";
    // The dot binds tighter than ".*", so this reads the row's field first and then that member of
    // core.
    text += BooleanText(core.*variable.field);
    text += variable.description;
    text += '\n';
  }
  text += "dns = " + core.FConfDNS + std::string(kDnsDescription) + "\n";
  text += "dnsint = " + std::to_string(core.FConfDNSInt) + std::string(kDnsIntDescription) + "\n";
  return text;
}

// Changing dnsint from 30 to 60 prints "[Main] Configuration updated: dnsint = 30 > 60".
void LogUpdate(std::string_view word, std::string_view old_value, std::string_view new_value) {
  std::string line = "[Main] Configuration updated: ";
  line += word;
  line += " = ";
  line += old_value;
  line += " > ";
  line += new_value;
  core::LogLine(line, false, false);
}

// Sets the variable named `word` to `value` (trimmed, not empty), printing the update line
// first so that it still carries the old time pattern and log setting. False when nothing
// was set.
bool SetVariable(std::string_view word, const std::string& value) {
  core::CoreGlobals& core = core::Core();
  if (word == "dns") {
    // Tested before anything is changed: a refused address leaves the old one in force and nothing
    // is saved.
    if (!core::IsIPv46(value)) {
      core::LogLine("[Main] Invalid IP address specified: " + value, false, false);
      return false;
    }
    LogUpdate(word, core.FConfDNS, value);
    core.FConfDNS = value;
    return true;
  }
  if (word == "dnsint") {
    // Unreadable text becomes 0, which the listing describes as disabled. The update line shows
    // this parsed number, not the typed text.
    const std::int32_t minutes = platform::IntegerOr(value, 0);
    LogUpdate(word, std::to_string(core.FConfDNSInt), std::to_string(minutes));
    core.FConfDNSInt = minutes;
    return true;
  }
  if (word == "time") {
    // The current time in the new pattern, printed beside it so the operator sees what the pattern
    // yields.
    const std::string sample = platform::FormatDateTime(value, platform::Now());
    LogUpdate(word, core.FConfTime, value + " = " + sample);
    core.FConfTime = value;
    return true;
  }
  for (const BooleanVariable& variable : kBooleanVariables) {
    if (word == variable.word) {
      // The fallback differs by row: an unreadable value turns log off but update on.
      const bool flag = platform::BooleanOr(value, variable.fallback);
      LogUpdate(word, BooleanText(core.*variable.field), BooleanText(flag));
      core.*variable.field = flag;
      return true;
    }
  }
  // An empty word also ends here, as with "-config -value 1", where FindSwitch does not take
  // "-value" as the value of -config.
  core::LogLine("[Main] Unknown configuration variable: " + std::string(word), false, false);
  return false;
}

}  // namespace

const std::string& HelpText() {
  // Joined on the first call and kept, so the returned reference stays valid for later callers.
  static const std::string text = JoinHelpLines();
  return text;
}

void PrintHelp() { core::LogLine(HelpText(), false, false); }

std::string VersionLine(std::string_view openssl) {
  // A text without the prefix is shown whole.
  if (openssl.starts_with(kOpenSslPrefix)) {
    openssl.remove_prefix(kOpenSslPrefix.size());
  }
  std::string line(kProductBanner);
  line += " | OpenSSL: ";
  line += openssl;
  line += " | ZLib: ";
  line += kZlibVersion;
  return line;
}

void PrintVersion() {
  const char* openssl = OpenSSL_version(OPENSSL_VERSION);
  // A string_view must not be built from a null pointer, so null becomes an empty text.
  core::LogLine(VersionLine(openssl != nullptr ? openssl : ""), false, false);
}

void RunConfigAction(const std::string& word) {
  const std::string variable = platform::LowerCase(platform::Trim(word));
  const SwitchValue value = FindSwitch("value");
  // The word is not looked at here: "-config log" without -value lists every variable, not just
  // log.
  if (!value.found) {
    core::LogLine(ConfigListing(), false, false);
    return;
  }
  const std::string new_value = platform::Trim(value.value);
  // FindSwitch reports -value as found but empty when it comes last or before another parameter
  // starting with "-". A value that itself starts with "-" must therefore be attached, as in
  // "-value:-5".
  if (new_value.empty()) {
    PrintHelp();
    return;
  }
  if (SetVariable(variable, new_value)) {
    SaveSettings();
  }
}

}  // namespace wendlock::app
