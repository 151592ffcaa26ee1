// The -new and -edit actions of the command line. Main thread, while no service runs.
#include "app/item_actions.h"

#include <array>
#include <initializer_list>
#include <span>

#include "app/administration.h"
#include "app/app_globals.h"
#include "app/console_actions.h"
#include "app/item_kinds.h"
#include "app/settings_file.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

using WordList = std::span<const std::string_view>;

constexpr std::array<std::string_view, 4> kProxyProtocols{"https", "socks", "socks5", "socks4"};
constexpr std::array<std::string_view, 3> kMapperProtocols{"tcp", "udp", "both"};
constexpr std::array<std::string_view, 2> kDomainProtocols{"ipv4", "ipv6"};
constexpr std::array<std::string_view, 5> kSecureWords{"none", "tls10", "tls11", "tls12", "tls13"};

std::string Flag(bool value) { return value ? "1" : "0"; }

bool IsOneOf(std::string_view text, WordList words) {
  for (std::string_view word : words) {
    if (text == word) {
      return true;
    }
  }
  return false;
}

// A tested option passes when it is empty (whether empty is allowed is the required test's
// business) or holds one of the words.
bool PassesWordTest(std::string_view text, WordList words) {
  return text.empty() || IsOneOf(text, words);
}

bool AllGiven(std::initializer_list<const std::string*> options) {
  for (const std::string* option : options) {
    if (option->empty()) {
      return false;
    }
  }
  return true;
}

// What -new demands beyond the name: its required options and its word tests.
bool PassesNewTests(ItemKind kind, const OptionTexts& o) {
  switch (kind) {
    case ItemKind::kProxy:
      return AllGiven({&o.host, &o.port, &o.prot}) && IsOneOf(o.prot, kProxyProtocols);
    case ItemKind::kMapper:
      return AllGiven({&o.host, &o.port, &o.prot, &o.remhost, &o.remport}) &&
             IsOneOf(o.prot, kMapperProtocols) && PassesWordTest(o.secure, kSecureWords);
    case ItemKind::kDomain:
      return AllGiven({&o.prot}) && IsOneOf(o.prot, kDomainProtocols);
    case ItemKind::kAccess:
      return AllGiven({&o.host, &o.port, &o.remhost, &o.remport});
  }
  return false;
}

// What -edit tests: only the words of the options that were given.
bool PassesEditTests(ItemKind kind, const OptionTexts& o) {
  switch (kind) {
    case ItemKind::kProxy:
      return PassesWordTest(o.prot, kProxyProtocols) && PassesWordTest(o.secure, kSecureWords);
    case ItemKind::kMapper:
      return PassesWordTest(o.prot, kMapperProtocols) && PassesWordTest(o.secure, kSecureWords);
    case ItemKind::kDomain:
      return PassesWordTest(o.prot, kDomainProtocols);
    case ItemKind::kAccess:
      return true;
  }
  return false;
}

void FillIfEmpty(std::string& option, const std::string& stored) {
  if (option.empty()) {
    option = stored;
  }
}

void FillIfEmpty(std::string& option, std::int32_t stored) {
  FillIfEmpty(option, std::to_string(stored));
}

std::string ProxyProtocolWord(const TProxyServer& item) {
  if (item.FIsHTTP.Get()) {
    return "https";
  }
  if (item.FIsFive.Get() && item.FIsFour.Get()) {
    return "socks";
  }
  return item.FIsFive.Get() ? "socks5" : "socks4";
}

std::string MapperProtocolWord(const TPortMapper& item) {
  if (item.FIsTCP.Get() && item.FIsUDP.Get()) {
    return "both";
  }
  return item.FIsTCP.Get() ? "tcp" : "udp";
}

// The options that proxy servers and port mappers share: security, enable flag and the four
// connection numbers.
template <typename Server>
void FillServerOptions(const Server& item, OptionTexts& o) {
  FillIfEmpty(o.secure, SecureWord(item.FSecure.Get()));
  FillIfEmpty(o.enable, Flag(item.FIsEnable.Get()));
  FillIfEmpty(o.queue, item.FQueue.Get());
  FillIfEmpty(o.limit, item.FLimit.Get());
  FillIfEmpty(o.buffer, item.FBuffer.Get());
  FillIfEmpty(o.wait, item.FWait.Get());
}

// Completes every option the operator left empty from the item's stored fields, so that the
// edit function receives the whole new state. `index` was found by the kind's lookup.
void FillFromItem(ItemKind kind, std::int32_t index, OptionTexts& o) {
  AppGlobals& app = App();
  const auto slot = static_cast<std::size_t>(index);
  switch (kind) {
    case ItemKind::kProxy: {
      const TProxyServer& item = *app.FProxyList[slot];
      FillIfEmpty(o.host, item.FHost.Get());
      FillIfEmpty(o.port, item.FPort.Get());
      FillIfEmpty(o.prot, ProxyProtocolWord(item));
      FillIfEmpty(o.user, item.FUser.Get());
      // The stored hash; the edit function keeps a text in hash form as it is.
      FillIfEmpty(o.pass, item.FPass.Get());
      FillServerOptions(item, o);
      return;
    }
    case ItemKind::kMapper: {
      const TPortMapper& item = *app.FMapperList[slot];
      FillIfEmpty(o.host, item.FOwnHost.Get());
      FillIfEmpty(o.port, item.FOwnPort.Get());
      const std::string domain = item.FDomain.Get();
      FillIfEmpty(o.remhost, domain.empty() ? item.FMapHost.Get() : domain);
      FillIfEmpty(o.remport, item.FMapPort.Get());
      FillIfEmpty(o.prot, MapperProtocolWord(item));
      FillServerOptions(item, o);
      return;
    }
    case ItemKind::kDomain: {
      const TDomainResolver& item = *app.FDomainList[slot];
      FillIfEmpty(o.prot, std::string(item.FIsFour.Get() ? "ipv4" : "ipv6"));
      FillIfEmpty(o.enable, Flag(item.FIsEnable.Get()));
      FillIfEmpty(o.wait, item.FWait.Get());
      return;
    }
    case ItemKind::kAccess: {
      const TAccessRestriction& item = *app.FAccessList[slot];
      FillIfEmpty(o.host, item.FOwnHost.Get());
      FillIfEmpty(o.port, item.FOwnPort.Get());
      FillIfEmpty(o.remhost, item.FRemHost.Get());
      FillIfEmpty(o.remport, item.FRemPort.Get());
      FillIfEmpty(o.enable, Flag(item.FIsEnable.Get()));
      FillIfEmpty(o.allow, Flag(item.FIsAllow.Get()));
      return;
    }
  }
}

// The kind's Check function; it reports its own reason.
bool CheckItem(ItemKind kind, const OptionTexts& o) {
  switch (kind) {
    case ItemKind::kProxy:
      return CheckProxyServer(o.name, o.host, o.port);
    case ItemKind::kMapper:
      return CheckPortMapper(o.name, o.host, o.port, o.remhost, o.remport);
    case ItemKind::kDomain:
      return CheckDomainResolver(o.name);
    case ItemKind::kAccess:
      return CheckAccessRestriction(o.name, o.host, o.port, o.remhost, o.remport);
  }
  return false;
}

// The kind's New function; false after it reported why nothing was added.
bool AddItem(ItemKind kind, const OptionTexts& o) {
  switch (kind) {
    case ItemKind::kProxy: {
      const ProxyProtocolTexts prot = ProxyProtocolArguments(o.prot);
      return NewProxyServer(o.name, o.host, o.port, prot.five, prot.four, prot.http, o.user, o.pass,
                            SecureArgument(o.secure), o.enable, o.queue, o.limit, o.buffer,
                            o.wait) >= 0;
    }
    case ItemKind::kMapper: {
      const MapperProtocolTexts prot = MapperProtocolArguments(o.prot);
      return NewPortMapper(o.name, o.host, o.port, o.remhost, o.remport, prot.tcp, prot.udp,
                           SecureArgument(o.secure), o.enable, o.queue, o.limit, o.buffer,
                           o.wait) >= 0;
    }
    case ItemKind::kDomain:
      return NewDomainResolver(o.name, DomainProtocolArgument(o.prot), o.enable, o.wait) >= 0;
    case ItemKind::kAccess:
      return NewAccessRestriction(o.name, o.host, o.port, o.remhost, o.remport, o.enable,
                                  o.allow) >= 0;
  }
  return false;
}

// The kind's Edit function with the name as old and new name: the command line offers no
// renaming. False after it reported why nothing was changed.
bool EditItem(ItemKind kind, const OptionTexts& o) {
  switch (kind) {
    case ItemKind::kProxy: {
      const ProxyProtocolTexts prot = ProxyProtocolArguments(o.prot);
      return EditProxyServer(o.name, o.name, o.host, o.port, prot.five, prot.four, prot.http,
                             o.user, o.pass, SecureArgument(o.secure), o.enable, o.queue, o.limit,
                             o.buffer, o.wait);
    }
    case ItemKind::kMapper: {
      const MapperProtocolTexts prot = MapperProtocolArguments(o.prot);
      return EditPortMapper(o.name, o.name, o.host, o.port, o.remhost, o.remport, prot.tcp,
                            prot.udp, SecureArgument(o.secure), o.enable, o.queue, o.limit,
                            o.buffer, o.wait);
    }
    case ItemKind::kDomain:
      return EditDomainResolver(o.name, o.name, DomainProtocolArgument(o.prot), o.enable, o.wait);
    case ItemKind::kAccess:
      return EditAccessRestriction(o.name, o.name, o.host, o.port, o.remhost, o.remport, o.enable,
                                   o.allow);
  }
  return false;
}

// The kind named by `type` once the name and the kind's option tests pass; nullptr after
// the help text was printed.
const KindTexts* AcceptedKind(const std::string& type, const OptionTexts& options,
                              bool (*passes_tests)(ItemKind, const OptionTexts&)) {
  const KindTexts* kind = options.name.empty() ? nullptr : FindKind(type);
  if (kind == nullptr || !passes_tests(kind->kind, options)) {
    PrintHelp();
    return nullptr;
  }
  return kind;
}

// Resolver names are domains, held in lower case.
void NormaliseName(ItemKind kind, OptionTexts& options) {
  if (kind == ItemKind::kDomain) {
    options.name = platform::LowerCase(options.name);
  }
}

}  // namespace

ProxyProtocolTexts ProxyProtocolArguments(std::string_view prot) {
  return {Flag(prot == "socks" || prot == "socks5"), Flag(prot == "socks" || prot == "socks4"),
          Flag(prot == "https")};
}

MapperProtocolTexts MapperProtocolArguments(std::string_view prot) {
  return {Flag(prot == "both" || prot == "tcp"), Flag(prot == "both" || prot == "udp")};
}

std::string DomainProtocolArgument(std::string_view prot) { return Flag(prot == "ipv4"); }

std::string SecureArgument(std::string_view secure) {
  constexpr std::array<std::string_view, 4> kLevels{"tls10", "tls11", "tls12", "tls13"};
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (secure == kLevels[i]) {
      return std::to_string(i + 1);
    }
  }
  return "0";
}

std::string SecureWord(std::int32_t level) {
  if (level == 0) {
    return "none";
  }
  // A hand-edited level outside 1 to 4 gives a word outside the list, which reads as plain.
  return "tls1" + std::to_string(static_cast<std::int64_t>(level) - 1);
}

void RunNewAction(const std::string& type, OptionTexts options) {
  const KindTexts* kind = AcceptedKind(type, options, PassesNewTests);
  if (kind == nullptr) {
    return;
  }
  NormaliseName(kind->kind, options);
  if (!CheckItem(kind->kind, options) || !AddItem(kind->kind, options)) {
    return;
  }
  LogLine(ItemReport(*kind, "added", options.name), false, false);
  SaveSettings();
}

void RunEditAction(const std::string& type, OptionTexts options) {
  const KindTexts* kind = AcceptedKind(type, options, PassesEditTests);
  if (kind == nullptr) {
    return;
  }
  NormaliseName(kind->kind, options);
  const std::int32_t index = FindItem(kind->kind, options.name);
  if (index < 0) {
    LogLine("[Main] " + NotFoundText(*kind, options.name), false, false);
    return;
  }
  FillFromItem(kind->kind, index, options);
  if (!CheckItem(kind->kind, options) || !EditItem(kind->kind, options)) {
    return;
  }
  LogLine(ItemReport(*kind, "edited", options.name), false, false);
  SaveSettings();
}

}  // namespace wendlock::core
