// The links from the layers below to the item lists this layer holds: what the access
// decisions, the port mappers and the domain resolvers read of the other items.
#pragma once

namespace wendlock::app {

// Hands the access decisions the access list and the resolvers' addresses by name, the port
// mappers the resolver lookup by name, and the resolvers the hand-over of a new address to the
// port mapper that names them (NewDomainHost). Once at start-up, before any item is made or
// started; calling it again changes nothing. Main thread.
void LinkLayers();

}  // namespace wendlock::app
