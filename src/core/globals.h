// The core's process-wide state: configuration variables, the working directory and the public
// DNS server lists. Changed on the main thread only, and only while no service runs; service
// threads read the log settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "platform/regex.h"

namespace wendlock::core {

struct CoreGlobals {
  std::string FConfTime = "yy-mm-dd hh:nn:ss";
  bool FConfLog = false;
  bool FConfError = false;
  bool FConfHTTPS = false;
  bool FConfUpdate = true;
  bool FConfStats = true;
  std::string FConfDNS = "0.0.0.0";
  std::int32_t FConfDNSInt = 5;

  // Moment of the last update check; the epoch ("far in the past") until the first.
  platform::DateTime FUpdate{};
  // Working directory at start-up followed by "/"; settings, log, certificate and key live here.
  std::string FAppPath;
  std::unique_ptr<platform::Regex> FVerRex;

  std::vector<std::string> FDNSv4;
  std::vector<std::string> FDNSv6;
};

// The one instance, made on first use. Main thread for writes.
CoreGlobals& Core();

inline constexpr const char* kProductName = "Wendlock";
inline constexpr const char* kVersionText = "0.0.5.1";
inline constexpr const char* kMakerName = "Trevlo";
inline constexpr const char* kSettingsFileName = "Wendlock.ini";
inline constexpr const char* kLogFileName = "Wendlock.log";
inline constexpr const char* kCertFileName = "WendlockTarn.crt";
inline constexpr const char* kKeyFileName = "WendlockTarn.key";

}  // namespace wendlock::core
