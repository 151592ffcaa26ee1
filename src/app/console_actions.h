// The help text, the version line and the -config action: the actions that touch no item.
// Main thread.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::app {

// The product's name as the console shows it, and with the version and architecture.
inline constexpr std::string_view kProductTitle = "Wendlock Tarn";
inline constexpr std::string_view kProductBanner = "Wendlock Tarn 0.0.5.1 x64";

// The 30 lines of the help text, joined by line feeds, no line feed after the last.
[[nodiscard]] const std::string& HelpText();
void PrintHelp();

// The version line for the OpenSSL version text `openssl` as the library reports it.
[[nodiscard]] std::string VersionLine(std::string_view openssl);
// Prints VersionLine of the linked OpenSSL.
void PrintVersion();

// `word` is the value of -config; runs after the settings file was loaded. Lists the eight
// variables when -value is absent, else sets one and saves the settings.
void RunConfigAction(const std::string& word);

}  // namespace wendlock::app
