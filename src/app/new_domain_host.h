// The hand-over of a resolver's new address to the port mapper that names it; the resolvers
// call it through their new-address handler (LinkLayers).
#pragma once

#include <string>

namespace wendlock::app {

// Gives `address` to the first enabled port mapper whose FDomain is `domain` exactly (letter
// case counts); later mappers naming the same domain are not touched. Unless `first` (the
// resolver had no address before) the mapper is stopped before and started after. With
// `first`, once the start action has started the items, a mapper that is not running (it
// could not start without the address) is started. Exceptions of the mapper's start pass to
// the caller. Main thread.
void NewDomainHost(const std::string& domain, const std::string& address, bool first);

}  // namespace wendlock::app
