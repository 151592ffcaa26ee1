// Proxy server administration: validation, creation, editing and the one-line listing.
// Main thread, while no service runs.
#include "app/admin_shared.h"
#include "app/administration.h"
#include "core/password_hash.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

using platform::BooleanOr;
using platform::IntegerOr;

// The listing shows only whether a password is set, never the stored hash.
constexpr std::string_view kPasswordMask = "********";

// With all option texts empty, a proxy speaks both SOCKS versions and not HTTP, which ProtocolText
// lists as "SOCKS". As with the other defaults, an unreadable text counts like an empty one.
constexpr bool kDefaultFive = true;
constexpr bool kDefaultFour = true;
constexpr bool kDefaultHTTP = false;
constexpr bool kDefaultEnable = true;
constexpr std::int32_t kDefaultSecure = 0;
constexpr std::int32_t kDefaultQueue = 15;
constexpr std::int32_t kDefaultLimit = 0;
constexpr std::int32_t kDefaultBuffer = 64;
constexpr std::int32_t kDefaultWait = 5;

// A stored hash is kept as it is (the settings file and the edit action pass it back); any
// other non-empty text is a clear password and is hashed.
[[nodiscard]] std::string StoredPassword(Text pass) {
  // An empty text has to stay empty, since ShowProxyServer takes an empty FPass to mean that no
  // password is set. Hashing a stored hash again would change it with each load or edit, and the
  // operator's password would no longer match.
  if (pass.empty() || IsPasswordHash(pass)) {
    return pass;
  }
  return MakePasswordHash(pass);
}

// `skip` is -1 for a new proxy, which leaves out no slot, and the proxy's own index for an edit,
// so that it may keep its name, host and port.
[[nodiscard]] ConflictProbe ProxyProbe(Text name, Text host, Text port, std::int32_t skip) {
  return {.kind = ItemKind::kProxy, .name = name, .host = host, .port = port, .skip_index = skip};
}

// Sets every field from the texts, in the order New and Edit share.
void SetProxyFields(TProxyServer& proxy, Text name, Text host, Text port, Text five, Text four,
                    Text http, Text user, Text pass, Text secure, Text enable, Text queue,
                    Text limit, Text buffer, Text wait) {
  proxy.FIsEnable.Set(BooleanOr(enable, kDefaultEnable));
  proxy.FIsFive.Set(BooleanOr(five, kDefaultFive));
  proxy.FIsFour.Set(BooleanOr(four, kDefaultFour));
  proxy.FIsHTTP.Set(BooleanOr(http, kDefaultHTTP));
  proxy.FName.Set(name);
  proxy.FHost.Set(host);
  // The port is not tested again here: a text that is not a number is stored as 0. Callers run
  // CheckProxyServer first.
  proxy.FPort.Set(IntegerOr(port, 0));
  proxy.FUser.Set(user);
  proxy.FPass.Set(StoredPassword(pass));
  proxy.FQueue.Set(IntegerOr(queue, kDefaultQueue));
  proxy.FLimit.Set(IntegerOr(limit, kDefaultLimit));
  proxy.FBuffer.Set(IntegerOr(buffer, kDefaultBuffer));
  proxy.FWait.Set(IntegerOr(wait, kDefaultWait));
  proxy.FSecure.Set(IntegerOr(secure, kDefaultSecure));
}

[[nodiscard]] std::string_view ProtocolText(const TProxyServer& proxy) {
  // HTTP is tested first and hides the SOCKS flags: a proxy with all three set is listed as
  // "HTTPS". Without HTTP, both versions give "SOCKS" and version 5 alone gives "SOCKS5".
  if (proxy.FIsHTTP.Get()) {
    return "HTTPS";
  }
  const bool five = proxy.FIsFive.Get();
  if (five && proxy.FIsFour.Get()) {
    return "SOCKS";
  }
  return five ? "SOCKS5" : "SOCKS4";
}

}  // namespace

// The tests stop at the first failure, so the operator gets one message at a time. Only name, host
// and port can be refused; the option texts fall back to defaults in SetProxyFields, and clashes
// with other items are found by New and Edit.
bool CheckProxyServer(Text name, Text host, Text port) {
  if (!PassesNameTests(ItemKind::kProxy, name)) {
    return false;
  }
  if (!IsIPv46(host)) {
    ShowError("Invalid proxy server IP address specified: " + host);
    return false;
  }
  if (!IsPortRange(port, false)) {
    ShowError("Invalid proxy server port number specified: " + port);
    return false;
  }
  return true;
}

std::int32_t NewProxyServer(Text name, Text host, Text port, Text five, Text four, Text http,
                            Text user, Text pass, Text secure, Text enable, Text queue, Text limit,
                            Text buffer, Text wait) {
  if (HasConflict(ProxyProbe(name, host, port, -1))) {
    return -1;
  }
  // The lambda captures the texts by reference, which holds only as long as AppendItem runs it
  // before returning.
  return AppendItem(App().FProxyList, [&](TProxyServer& proxy) {
    SetProxyFields(proxy, name, host, port, five, four, http, user, pass, secure, enable, queue,
                   limit, buffer, wait);
  });
}

bool EditProxyServer(Text old_name, Text new_name, Text host, Text port, Text five, Text four,
                     Text http, Text user, Text pass, Text secure, Text enable, Text queue,
                     Text limit, Text buffer, Text wait) {
  const std::int32_t index = GetProxyServer(old_name);
  // A missing item must end the condition here, before its index of -1 reaches the probe or
  // ItemAt. Both failures return before any field is changed.
  if (!FoundForEdit(ItemKind::kProxy, index, old_name) ||
      HasConflict(ProxyProbe(new_name, host, port, index))) {
    return false;
  }
  // The password follows the same rule as the other texts: an empty `pass` clears the stored one.
  // To keep it, the caller passes the stored hash back, which StoredPassword leaves as it is; a
  // clear text replaces it with a new hash.
  SetProxyFields(ItemAt(App().FProxyList, index), new_name, host, port, five, four, http, user,
                 pass, secure, enable, queue, limit, buffer, wait);
  return true;
}

std::string ShowProxyServer(Text name) {
  const std::int32_t index = GetProxyServer(name);
  if (index == -1) {
    return NotFoundMessage(ItemKind::kProxy, name);
  }
  const TProxyServer& proxy = ItemAt(App().FProxyList, index);
  std::string line = name;
  line += " | " + proxy.FHost.Get() + ":" + std::to_string(proxy.FPort.Get());
  line += " | ";
  line += ProtocolText(proxy);
  line += " | " + SecurityText(proxy.FSecure.Get());
  line += " | U: " + proxy.FUser.Get();
  line += " | P: ";
  // The "P: " label is written in either case, so the listing keeps the same columns with and
  // without a password. The mask has a fixed length and tells nothing about the password's own.
  line += proxy.FPass.IsEmpty() ? std::string_view() : kPasswordMask;
  return line + ServerListingTail(proxy);
}

}  // namespace wendlock::core
