// Access restriction administration: validation, creation, editing and the one-line listing.
// Main thread, while no service runs.
#include <functional>

#include "app/admin_shared.h"
#include "app/administration.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

// Keeps access rules in App().FAccessList and addresses them by name. New and Edit first put the
// proposed texts to HasConflict and write nothing if it objects; after that SetAccessFields
// converts and stores them, in a fresh rule or over the old one. CheckAccessRestriction is a
// separate step that neither of them calls directly, so a caller wanting its messages runs it
// beforehand. A lookup result of -1 means not found and must not be used as an index.
constexpr bool kDefaultEnable = true;
constexpr bool kDefaultAllow = true;

// `skip` is -1 for a new rule, which has no slot yet, and the rule's own index for an edit. The
// initializers must follow the member order of ConflictProbe.
[[nodiscard]] ConflictProbe AccessProbe(Text name, Text own_host, Text own_port, Text rem_host,
                                        Text rem_port, std::int32_t skip) {
  return {.kind = ItemKind::kAccess,
          .name = name,
          .host = own_host,
          .port = own_port,
          .skip_index = skip,
          .rem_host = rem_host,
          .rem_port = rem_port};
}

// Unreadable texts do not fail here: a port becomes 0, and an empty `enable` and `allow` give an
// enabled rule that allows.
void SetAccessFields(TAccessRestriction& rule, Text name, Text own_host, Text own_port,
                     Text rem_host, Text rem_port, Text enable, Text allow) {
  rule.FIsEnable.Set(platform::BooleanOr(enable, kDefaultEnable));
  rule.FIsAllow.Set(platform::BooleanOr(allow, kDefaultAllow));
  rule.FName.Set(name);
  rule.FOwnHost.Set(own_host);
  rule.FOwnPort.Set(platform::IntegerOr(own_port, 0));
  rule.FRemHost.Set(rem_host);
  rule.FRemPort.Set(platform::IntegerOr(rem_port, 0));
}

}  // namespace

bool CheckAccessRestriction(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port) {
  if (!PassesNameTests(ItemKind::kAccess, name)) {
    return false;
  }
  // The own side must be an IP address, while the remote side may also be a domain and is tested
  // only for being non-empty.
  if (!IsIPv46(own_host)) {
    ShowError("Invalid access restriction IP address specified: " + own_host);
    return false;
  }
  if (rem_host.empty()) {
    ShowError("Invalid access restriction IP address or domain specified: " + rem_host);
    return false;
  }
  // A braced list cannot hold references, so std::cref wraps the strings and spares copying them.
  for (Text port : {std::cref(own_port), std::cref(rem_port)}) {
    if (!IsPortRange(port, true)) {
      ShowError("Invalid access restriction port number specified: " + port);
      return false;
    }
  }
  return true;
}

std::int32_t NewAccessRestriction(Text name, Text own_host, Text own_port, Text rem_host,
                                  Text rem_port, Text enable, Text allow) {
  if (HasConflict(AccessProbe(name, own_host, own_port, rem_host, rem_port, -1))) {
    return -1;
  }
  // Every caller runs on the main thread, where a change of the rule list is made at once.
  static_cast<void>(AppendItem(App().FAccessList, [&](TAccessRestriction& rule) {
    SetAccessFields(rule, name, own_host, own_port, rem_host, rem_port, enable, allow);
  }));
  // Looks the rule up by name instead of using the index from AppendItem, so the caller gets what
  // later lookups will return.
  const std::int32_t index = GetAccessRestriction(name);
  if (index == -1) {
    ShowError(NotFoundMessage(ItemKind::kAccess, name));
  }
  return index;
}

bool EditAccessRestriction(Text old_name, Text name, Text own_host, Text own_port, Text rem_host,
                           Text rem_port, Text enable, Text allow) {
  const std::int32_t index = GetAccessRestriction(old_name);
  // The order matters: for a missing rule the test ends here, and -1 reaches neither the probe nor
  // ItemAt, where the cast would make it a huge index.
  if (!FoundForEdit(ItemKind::kAccess, index, old_name) ||
      HasConflict(AccessProbe(name, own_host, own_port, rem_host, rem_port, index))) {
    return false;
  }
  SetAccessFields(ItemAt(App().FAccessList, index), name, own_host, own_port, rem_host, rem_port,
                  enable, allow);
  return true;
}

std::string ShowAccessRestriction(Text name) {
  const std::int32_t index = GetAccessRestriction(name);
  if (index == -1) {
    return NotFoundMessage(ItemKind::kAccess, name);
  }
  const TAccessRestriction& rule = ItemAt(App().FAccessList, index);
  // Starts with the name as the caller wrote it, not with the stored FName.
  std::string line = name;
  line += " | " + rule.FOwnHost.Get() + ":" + std::to_string(rule.FOwnPort.Get());
  line += " | " + rule.FRemHost.Get() + ":" + std::to_string(rule.FRemPort.Get());
  line += rule.FIsAllow.Get() ? " | Allow" : " | Deny";
  line += " | ";
  line += StateText(rule.FIsEnable.Get());
  return line;
}

}  // namespace wendlock::core
