// Domain resolver administration: validation, creation, editing and the one-line listing.
// Main thread, while no service runs.
#include "app/admin_shared.h"
#include "app/administration.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

constexpr bool kDefaultFour = true;
constexpr bool kDefaultEnable = true;
constexpr std::int32_t kDefaultWait = 5;

[[nodiscard]] ConflictProbe DomainProbe(Text name, std::int32_t skip) {
  return {.kind = ItemKind::kDomain, .name = name, .skip_index = skip};
}

// Sets the stored fields; the current address and the time of the last lookup stay.
void SetDomainFields(TDomainResolver& resolver, Text name, Text four, Text enable, Text wait) {
  resolver.FIsEnable.Set(platform::BooleanOr(enable, kDefaultEnable));
  resolver.FIsFour.Set(platform::BooleanOr(four, kDefaultFour));
  resolver.FName.Set(name);
  resolver.FWait.Set(platform::IntegerOr(wait, kDefaultWait));
}

}  // namespace

bool CheckDomainResolver(Text name) {
  if (!PassesNameTests(ItemKind::kDomain, name)) {
    return false;
  }
  // Rules and mappers tell an address from a resolver name by this same test, so a name that
  // passes it could never be referred to.
  if (IsIPv46(name)) {
    ShowError("Invalid domain resolver name specified: " + name);
    return false;
  }
  return true;
}

std::int32_t NewDomainResolver(Text name, Text four, Text enable, Text wait) {
  if (HasConflict(DomainProbe(name, -1))) {
    return -1;
  }
  return AppendItem(App().FDomainList, [&](TDomainResolver& resolver) {
    SetDomainFields(resolver, name, four, enable, wait);
  });
}

bool EditDomainResolver(Text old_name, Text new_name, Text four, Text enable, Text wait) {
  const std::int32_t index = GetDomainResolver(old_name);
  if (!FoundForEdit(ItemKind::kDomain, index, old_name) ||
      HasConflict(DomainProbe(new_name, index))) {
    return false;
  }
  SetDomainFields(ItemAt(App().FDomainList, index), new_name, four, enable, wait);
  return true;
}

std::string ShowDomainResolver(Text name) {
  const std::int32_t index = GetDomainResolver(name);
  if (index == -1) {
    return NotFoundMessage(ItemKind::kDomain, name);
  }
  const TDomainResolver& resolver = ItemAt(App().FDomainList, index);
  std::string line = name;
  line += resolver.FIsFour.Get() ? " | IPv4" : " | IPv6";
  line += " | W: " + std::to_string(resolver.FWait.Get());
  line += " | ";
  line += StateText(resolver.FIsEnable.Get());
  return line;
}

}  // namespace wendlock::core
