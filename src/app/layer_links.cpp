// The links from the layers below to the item lists: set once, read by the access decisions on
// listener and UDP threads and by the items on the main thread.
#include "app/layer_links.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/app_globals.h"
#include "app/item_lists.h"
#include "app/new_domain_host.h"
#include "core/access_decision.h"
#include "mapper/port_mapper.h"
#include "resolver/domain_resolver.h"

namespace wendlock::app {
namespace {

// The resolver of exactly that name, or null. The lists change only while no service runs.
const TDomainResolver* FindResolver(const std::string& name) {
  const std::int32_t index = GetDomainResolver(name);
  if (index < 0) {
    return nullptr;
  }
  return App().FDomainList[static_cast<std::size_t>(index)].get();
}

std::string EnabledResolverAddress(const std::string& name) {
  const TDomainResolver* resolver = FindResolver(name);
  if (resolver == nullptr || !resolver->FIsEnable.Get()) {
    return "";
  }
  // One read, so a lookup on the main thread is seen before or after, never half.
  return resolver->FHost.Get();
}

}  // namespace

void LinkLayers() {
  core::SetAccessSources(&App().FAccessList, EnabledResolverAddress);
  mapper::SetResolverLookup(FindResolver);
  resolver::SetNewAddressHandler(NewDomainHost);
}

}  // namespace wendlock::app
