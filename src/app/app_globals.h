// The app layer's process-wide state: the four item lists, whether the start action has
// started the items, the command-line parameters and the running flag. Changed on the main
// thread only, and only while no service runs; service threads read the lists.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/access_restriction.h"
#include "mapper/port_mapper.h"
#include "proxy/proxy_server.h"
#include "resolver/domain_resolver.h"

namespace wendlock::app {

// The four item kinds, spelt alike in the lists and the kind descriptions.
using TProxyServer = proxy::TProxyServer;
using TPortMapper = mapper::TPortMapper;
using TDomainResolver = resolver::TDomainResolver;
using TAccessRestriction = core::TAccessRestriction;

// Item lists own their items. A deleted item leaves a null slot that stays for the whole run,
// so an index names the same item until it is deleted.
template <typename T>
using ItemList = std::vector<std::unique_ptr<T>>;

struct AppGlobals {
  ItemList<TProxyServer> FProxyList;
  ItemList<TPortMapper> FMapperList;
  ItemList<TDomainResolver> FDomainList;
  ItemList<TAccessRestriction> FAccessList;

  // True once the start action has started every enabled item: from then on a resolver's
  // first address also starts the port mapper that could not start without it.
  bool FItemsStarted = false;

  // The process's parameters 1 to N (the program path is not kept).
  std::vector<std::string> FParams;
};

// The one instance, made on first use. Main thread for writes.
AppGlobals& App();

// The polling loop runs while true; cleared by the signal handler.
extern constinit std::atomic<bool> FRunning;

}  // namespace wendlock::app
