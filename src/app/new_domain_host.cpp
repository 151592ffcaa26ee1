// NewDomainHost: the first enabled port mapper that names the domain follows its new address.
#include "app/new_domain_host.h"

#include "app/app_globals.h"

namespace wendlock::app {

void NewDomainHost(const std::string& domain, const std::string& address, bool first) {
  AppGlobals& app = App();
  for (const std::unique_ptr<TPortMapper>& mapper : app.FMapperList) {
    if (!mapper || !mapper->FIsEnable.Get() || mapper->FDomain.Get() != domain) {
      continue;
    }
    if (!first) {
      mapper->DoStop();
    }
    mapper->FMapHost.Set(address);
    // At the start action the mapper is started after every lookup; later, a mapper that
    // waited for its first address comes up as soon as it has one.
    if (!first || (app.FItemsStarted && !mapper->FRunning.Get())) {
      static_cast<void>(mapper->DoStart());
    }
    return;
  }
}

}  // namespace wendlock::app
