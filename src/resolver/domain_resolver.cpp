// TDomainResolver's life cycle. Lookups are not part of this build yet: a lookup moves FLast
// and reports that no address was found, so nothing relies on an address it never had.
#include "resolver/domain_resolver.h"

#include "core/event_log.h"

namespace wendlock::resolver {

TDomainResolver::TDomainResolver() = default;

TDomainResolver::~TDomainResolver() { DoStop(); }

void TDomainResolver::DoStart() {
  FLast.Set(platform::Now());
  if (FHost.IsEmpty()) {
    core::LogLine("[" + FName.Get() + "] Failed to resolve domain using DNS: lookups not available in this build",
                  false, false);
  }
}

void TDomainResolver::DoStop() {
  FHost.Set("");
  FLast.Set(platform::DateTime{});
}

}  // namespace wendlock::resolver
