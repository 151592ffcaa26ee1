// Port mapper administration: validation, creation, editing and the one-line listing.
// Main thread, while no service runs.
#include <functional>

#include "app/admin_shared.h"
#include "app/administration.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

using platform::BooleanOr;
using platform::IntegerOr;

// These defaults stand in for texts that are empty or unreadable, on creation and on editing
// alike. The two ports have no default here and fall back to 0.
constexpr bool kDefaultTCP = true;
constexpr bool kDefaultUDP = true;
constexpr bool kDefaultEnable = true;
constexpr std::int32_t kDefaultSecure = 0;
constexpr std::int32_t kDefaultQueue = 15;
constexpr std::int32_t kDefaultLimit = 0;
constexpr std::int32_t kDefaultBuffer = 64;
constexpr std::int32_t kDefaultWait = 5;

// `skip` is the slot left out of the comparison: -1 for a new item, the item's own index for an
// edit. Without it, changing only the queue of a mapper would conflict with the mapper's own name,
// host and port.
[[nodiscard]] ConflictProbe MapperProbe(Text name, Text own_host, Text own_port,
                                        std::int32_t skip) {
  return {.kind = ItemKind::kMapper,
          .name = name,
          .host = own_host,
          .port = own_port,
          .skip_index = skip};
}

// Sets every field from the texts, in the order New and Edit share. An address as remote
// host is the fixed target; any other text names the domain resolver that supplies it.
void SetMapperFields(TPortMapper& mapper, Text name, Text own_host, Text own_port, Text rem_host,
                     Text rem_port, Text tcp, Text udp, Text secure, Text enable, Text queue,
                     Text limit, Text buffer, Text wait) {
  mapper.FIsEnable.Set(BooleanOr(enable, kDefaultEnable));
  mapper.FIsTCP.Set(BooleanOr(tcp, kDefaultTCP));
  mapper.FIsUDP.Set(BooleanOr(udp, kDefaultUDP));
  mapper.FName.Set(name);
  mapper.FOwnHost.Set(own_host);
  mapper.FOwnPort.Set(IntegerOr(own_port, 0));
  const bool is_address = IsIPv46(rem_host);
  mapper.FMapHost.Set(is_address ? rem_host : std::string());
  mapper.FDomain.Set(is_address ? std::string() : rem_host);
  mapper.FMapPort.Set(IntegerOr(rem_port, 0));
  mapper.FQueue.Set(IntegerOr(queue, kDefaultQueue));
  mapper.FLimit.Set(IntegerOr(limit, kDefaultLimit));
  mapper.FBuffer.Set(IntegerOr(buffer, kDefaultBuffer));
  mapper.FWait.Set(IntegerOr(wait, kDefaultWait));
  mapper.FSecure.Set(IntegerOr(secure, kDefaultSecure));
}

// The view points to a string literal, so it stays valid after the call.
[[nodiscard]] std::string_view ProtocolText(const TPortMapper& mapper) {
  const bool udp = mapper.FIsUDP.Get();
  if (mapper.FIsTCP.Get()) {
    return udp ? "Both" : "TCP";
  }
  return "UDP";
}

}  // namespace

bool CheckPortMapper(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port) {
  if (!PassesNameTests(ItemKind::kMapper, name)) {
    return false;
  }
  if (!IsIPv46(own_host)) {
    ShowError("Invalid port mapper IP address specified: " + own_host);
    return false;
  }
  // Only an empty text fails, since any text that is not an address counts as a resolver's name.
  // Whether such a resolver exists is not tested here.
  if (rem_host.empty()) {
    ShowError("Invalid port mapper IP address or domain specified: " + rem_host);
    return false;
  }
  // An initializer list cannot hold references, so std::cref keeps the two texts from being
  // copied. The listening port is tested first; the message is the same for both and the quoted
  // text tells them apart.
  for (Text port : {std::cref(own_port), std::cref(rem_port)}) {
    if (!IsPortRange(port, false)) {
      ShowError("Invalid port mapper port number specified: " + port);
      return false;
    }
  }
  return true;
}

std::int32_t NewPortMapper(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port,
                           Text tcp, Text udp, Text secure, Text enable, Text queue, Text limit,
                           Text buffer, Text wait) {
  // The conflict test comes before the append, so a refused mapper leaves the list unchanged.
  if (HasConflict(MapperProbe(name, own_host, own_port, -1))) {
    return -1;
  }
  return AppendItem(App().FMapperList, [&](TPortMapper& mapper) {
    SetMapperFields(mapper, name, own_host, own_port, rem_host, rem_port, tcp, udp, secure, enable,
                    queue, limit, buffer, wait);
  });
}

bool EditPortMapper(Text old_name, Text new_name, Text own_host, Text own_port, Text rem_host,
                    Text rem_port, Text tcp, Text udp, Text secure, Text enable, Text queue,
                    Text limit, Text buffer, Text wait) {
  const std::int32_t index = GetPortMapper(old_name);
  // The order of the two tests matters: FoundForEdit ends the condition when the index is -1,
  // which as skip index would leave out no slot and which ItemAt below must never receive.
  if (!FoundForEdit(ItemKind::kMapper, index, old_name) ||
      HasConflict(MapperProbe(new_name, own_host, own_port, index))) {
    return false;
  }
  // Every field is overwritten, and an empty text sets the default instead of keeping the old
  // value: an empty `queue` turns a stored 40 into 15. Callers must therefore pass the complete
  // state.
  SetMapperFields(ItemAt(App().FMapperList, index), new_name, own_host, own_port, rem_host,
                  rem_port, tcp, udp, secure, enable, queue, limit, buffer, wait);
  return true;
}

std::string ShowPortMapper(Text name) {
  const std::int32_t index = GetPortMapper(name);
  if (index == -1) {
    return NotFoundMessage(ItemKind::kMapper, name);
  }
  const TPortMapper& mapper = ItemAt(App().FMapperList, index);
  std::string target = mapper.FDomain.Get();
  if (target.empty()) {
    target = mapper.FMapHost.Get();
  }
  std::string line = name;
  line += " | " + mapper.FOwnHost.Get() + ":" + std::to_string(mapper.FOwnPort.Get());
  line += " | " + target + ":" + std::to_string(mapper.FMapPort.Get());
  line += " | ";
  // Appended on its own because a string_view cannot be joined to a string with +.
  line += ProtocolText(mapper);
  line += " | " + SecurityText(mapper.FSecure.Get());
  return line + ServerListingTail(mapper);
}

}  // namespace wendlock::core
