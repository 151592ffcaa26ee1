// TDomainResolver: one lookup per DoStart on the main thread, the log lines of its outcome and
// the hand-over of a new address.
#include "resolver/domain_resolver.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "core/event_log.h"
#include "core/globals.h"
#include "core/validators.h"
#include "platform/dns_client.h"
#include "platform/text.h"

namespace wendlock::resolver {
namespace {

// FLast is moved forward by up to this many whole seconds, so that resolvers started together
// are looked up at different ticks.
constexpr int kLastSpreadSeconds = 60;

std::uint16_t gDnsPort = platform::kDnsPort;
NewAddressHandler gNewAddress;

// A uniformly random entry of `servers`, from the process's generator that start-up seeds.
std::string RandomEntry(const std::vector<std::string>& servers) {
  if (servers.empty()) {
    return "";
  }
  return servers[static_cast<std::size_t>(std::rand()) % servers.size()];
}

// The configured server, or a public one chosen anew for every lookup.
std::string ChooseServer() {
  const core::CoreGlobals& core = core::Core();
  if (core.FConfDNS == "0.0.0.0") {
    return RandomEntry(core.FDNSv4);
  }
  if (core.FConfDNS == "::") {
    return RandomEntry(core.FDNSv6);
  }
  return core.FConfDNS;
}

}  // namespace

void SetDnsPortForTesting(std::uint16_t port) { gDnsPort = port; }

void SetNewAddressHandler(NewAddressHandler handler) { gNewAddress = std::move(handler); }

TDomainResolver::TDomainResolver() = default;

TDomainResolver::~TDomainResolver() { DoStop(); }

void TDomainResolver::DoStart() {
  FLast.Set(platform::Now() + std::chrono::seconds(std::rand() % kLastSpreadSeconds));
  const std::string server = ChooseServer();
  try {
    Resolve(server);
  } catch (const std::exception& failure) {
    // The message may quote what a server sent; it must not break or forge a line.
    Log("Exception: " + core::EscapeClientText(core::CleanMessage(failure.what())), true);
  }
  if (FHost.IsEmpty()) {
    Log("Failed to resolve domain using DNS: " + server, false);
  }
}

void TDomainResolver::Resolve(const std::string& server) {
  const bool four = FIsFour.Get();
  platform::DnsQuery query;
  query.FServer = server;
  query.FFamily = core::IsIPv6(server) ? platform::IpVersion::kIPv6 : platform::IpVersion::kIPv4;
  query.FPort = gDnsPort;
  query.FName = FName.Get();
  query.FType = four ? platform::DnsType::kA : platform::DnsType::kAAAA;
  query.FWait = std::chrono::milliseconds(std::int64_t{FWait.Get()} * 1000);
  const std::vector<platform::DnsRecord> records = platform::QueryDns(query);
  for (const platform::DnsRecord& record : records) {
    if (record.FType != static_cast<std::uint16_t>(query.FType) || record.FAddress.empty()) {
      continue;
    }
    const std::string address = platform::LowerCase(record.FAddress);
    const std::string old_address = FHost.Get();
    if (address == old_address) {
      return;
    }
    const bool first = old_address.empty();
    Log("Done resolving domain: " + (first ? address : old_address + " > " + address), false);
    FHost.Set(address);
    if (gNewAddress) {
      gNewAddress(query.FName, address, first);
    }
    return;
  }
}

void TDomainResolver::DoStop() {
  FHost.Set("");
  FLast.Set(platform::DateTime{});
}

void TDomainResolver::Log(const std::string& text, bool error) const {
  core::LogLine("[" + FName.Get() + "] " + text, false, error);
}

}  // namespace wendlock::resolver
