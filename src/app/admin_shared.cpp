// The pieces of the item administration that do not depend on the kind.
#include "app/admin_shared.h"

namespace wendlock::core {

bool FoundForEdit(ItemKind kind, std::int32_t found, std::string_view old_name) {
  if (found == -1) {
    ShowError(NotFoundMessage(kind, old_name));
    return false;
  }
  return true;
}

std::string SecurityText(std::int32_t secure) {
  if (secure > 0) {
    return "TLS 1." + std::to_string(secure - 1);
  }
  return "Plain";
}

std::string_view StateText(bool enabled) { return enabled ? "Enabled" : "Disabled"; }

}  // namespace wendlock::core
