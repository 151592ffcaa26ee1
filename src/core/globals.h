// The core's process-wide state: configuration variables, the four item lists, the public DNS
// server lists and the command-line parameters. Changed on the main thread only, and only
// while no service runs; service threads read the lists and the log settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/access_restriction.h"
#include "mapper/port_mapper.h"
#include "platform/date_time.h"
#include "platform/regex.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace wendlock::core {

using TProxyServer = proxy::TProxyServer;
using TPortMapper = mapper::TPortMapper;
using TDomainResolver = resolver::TDomainResolver;

// Item lists own their items. A deleted item leaves a null slot that stays for the whole run,
// so an index names the same item until it is deleted.
template <typename T>
using ItemList = std::vector<std::unique_ptr<T>>;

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

  ItemList<TProxyServer> FProxyList;
  ItemList<TPortMapper> FMapperList;
  ItemList<TDomainResolver> FDomainList;
  ItemList<TAccessRestriction> FAccessList;

  std::vector<std::string> FDNSv4;
  std::vector<std::string> FDNSv6;

  // True once the start action has started every enabled item: from then on a resolver's
  // first address also starts the port mapper that could not start without it.
  bool FItemsStarted = false;

  // The process's parameters 1 to N (the program path is not kept).
  std::vector<std::string> FParams;
};

// The one instance, made on first use. Main thread for writes.
CoreGlobals& Core();

// The polling loop runs while true; cleared by the signal handler.
extern constinit std::atomic<bool> FRunning;

inline constexpr const char* kProductName = "Wendlock";
inline constexpr const char* kVersionText = "0.0.5.1";
inline constexpr const char* kMakerName = "Trevlo";
inline constexpr const char* kSettingsFileName = "Wendlock.ini";
inline constexpr const char* kLogFileName = "Wendlock.log";
inline constexpr const char* kCertFileName = "WendlockTarn.crt";
inline constexpr const char* kKeyFileName = "WendlockTarn.key";

}  // namespace wendlock::core
