// The administration functions of the four kinds with their fixed argument lists; each hands
// its texts by settings key to the operations that the kind's description drives.
// Main thread, while no service runs.
#include "app/administration.h"

#include "app/kind_operations.h"

namespace wendlock::app {

namespace {

// Turns the long positional argument lists into texts labelled by settings key and passes them on
// to CheckItem, NewItem, EditItem and ShowItem, whose results are returned unchanged. One helper
// for each kind does the labelling, and Check, New and Edit of that kind go through it, so a key
// is spelled in one place. The arguments share a single string type, so the compiler cannot notice
// two that are swapped: signature, helper and calls must be kept in the same order by hand.
// Nothing is converted or stored here.
ItemTexts ProxyTexts(Text name, Text host, Text port, Text five, Text four, Text http, Text user,
                     Text pass, Text secure, Text enable, Text queue, Text limit, Text buffer,
                     Text wait) {
  return TextsByKey(ItemKind::kProxy, name,
                    {{"Host", host},
                     {"Port", port},
                     {"Five", five},
                     {"Four", four},
                     {"HTTP", http},
                     {"User", user},
                     {"Pass", pass},
                     {"Secure", secure},
                     {"Enable", enable},
                     {"Queue", queue},
                     {"Limit", limit},
                     {"Buffer", buffer},
                     {"Wait", wait}});
}

// The remote side goes under "MapHost" and "MapPort", not under the "RemHost" and "RemPort" that
// access restrictions use. A key has to match the kind it is passed with.
ItemTexts MapperTexts(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port,
                      Text tcp, Text udp, Text secure, Text enable, Text queue, Text limit,
                      Text buffer, Text wait) {
  return TextsByKey(ItemKind::kMapper, name,
                    {{"OwnHost", own_host},
                     {"OwnPort", own_port},
                     {"MapHost", rem_host},
                     {"MapPort", rem_port},
                     {"TCP", tcp},
                     {"UDP", udp},
                     {"Secure", secure},
                     {"Enable", enable},
                     {"Queue", queue},
                     {"Limit", limit},
                     {"Buffer", buffer},
                     {"Wait", wait}});
}

// A resolver has no address arguments, so its name is the one text here that is not an option.
ItemTexts DomainTexts(Text name, Text four, Text enable, Text wait) {
  return TextsByKey(ItemKind::kDomain, name, {{"Four", four}, {"Enable", enable}, {"Wait", wait}});
}

// Both address pairs keep their argument names as keys. `enable` precedes `allow`, as in the
// public functions below.
ItemTexts AccessTexts(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port,
                      Text enable, Text allow) {
  return TextsByKey(ItemKind::kAccess, name,
                    {{"OwnHost", own_host},
                     {"OwnPort", own_port},
                     {"RemHost", rem_host},
                     {"RemPort", rem_port},
                     {"Enable", enable},
                     {"Allow", allow}});
}

}  // namespace

// The eleven empty strings fill the places from `five` to `wait`. The temporaries made for them
// live until the return statement is finished, so they outlast the CheckItem call as well.
bool CheckProxyServer(Text name, Text host, Text port) {
  // Check reads only the fields it tests; the others stay empty.
  return CheckItem(ItemKind::kProxy,
                   ProxyTexts(name, host, port, "", "", "", "", "", "", "", "", "", "", ""));
}

// Ports, limits and switches are passed on as text, so a number that cannot be read is not noticed
// at this level.
std::int32_t NewProxyServer(Text name, Text host, Text port, Text five, Text four, Text http,
                            Text user, Text pass, Text secure, Text enable, Text queue, Text limit,
                            Text buffer, Text wait) {
  return NewItem(ItemKind::kProxy, ProxyTexts(name, host, port, five, four, http, user, pass,
                                              secure, enable, queue, limit, buffer, wait));
}

// `old_name` selects the item and `new_name` goes into the texts, so passing different names
// renames it and passing the same one keeps it. An edit is not partial: settings that should stay
// must be passed again, because an empty text is handed on as the new value and does not mean
// "unchanged".
bool EditProxyServer(Text old_name, Text new_name, Text host, Text port, Text five, Text four,
                     Text http, Text user, Text pass, Text secure, Text enable, Text queue,
                     Text limit, Text buffer, Text wait) {
  return EditItem(ItemKind::kProxy, old_name,
                  ProxyTexts(new_name, host, port, five, four, http, user, pass, secure, enable,
                             queue, limit, buffer, wait));
}

// Listing and not-found message are both plain strings, so a caller that must tell them apart has
// to look the name up itself.
std::string ShowProxyServer(Text name) { return ShowItem(ItemKind::kProxy, name); }

// Eight empty strings stand for `tcp` to `wait`. A parameter added to MapperTexts needs another
// one here.
bool CheckPortMapper(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port) {
  return CheckItem(ItemKind::kMapper, MapperTexts(name, own_host, own_port, rem_host, rem_port, "",
                                                  "", "", "", "", "", "", ""));
}

// The own address comes before the remote one; swapping the pairs would still compile and would
// reverse the mapping.
std::int32_t NewPortMapper(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port,
                           Text tcp, Text udp, Text secure, Text enable, Text queue, Text limit,
                           Text buffer, Text wait) {
  return NewItem(ItemKind::kMapper, MapperTexts(name, own_host, own_port, rem_host, rem_port, tcp,
                                                udp, secure, enable, queue, limit, buffer, wait));
}

// The two names stand side by side and have the same type. Swapped, the call would search for the
// new name and try to give the item its old one.
bool EditPortMapper(Text old_name, Text new_name, Text own_host, Text own_port, Text rem_host,
                    Text rem_port, Text tcp, Text udp, Text secure, Text enable, Text queue,
                    Text limit, Text buffer, Text wait) {
  return EditItem(ItemKind::kMapper, old_name,
                  MapperTexts(new_name, own_host, own_port, rem_host, rem_port, tcp, udp, secure,
                              enable, queue, limit, buffer, wait));
}

std::string ShowPortMapper(Text name) { return ShowItem(ItemKind::kMapper, name); }

// The name is the only text with content, so a resolver's options are not judged by this check.
bool CheckDomainResolver(Text name) {
  return CheckItem(ItemKind::kDomain, DomainTexts(name, "", "", ""));
}

// `four` comes directly after the name here, whereas a proxy server has host, port and `five` in
// between.
std::int32_t NewDomainResolver(Text name, Text four, Text enable, Text wait) {
  return NewItem(ItemKind::kDomain, DomainTexts(name, four, enable, wait));
}

// The three options are replaced together with the name, so a mere rename must still pass their
// current values.
bool EditDomainResolver(Text old_name, Text new_name, Text four, Text enable, Text wait) {
  return EditItem(ItemKind::kDomain, old_name, DomainTexts(new_name, four, enable, wait));
}

std::string ShowDomainResolver(Text name) { return ShowItem(ItemKind::kDomain, name); }

// `enable` and `allow` are left empty, so a bad value in either goes unreported by this check.
bool CheckAccessRestriction(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port) {
  return CheckItem(ItemKind::kAccess,
                   AccessTexts(name, own_host, own_port, rem_host, rem_port, "", ""));
}

// Take care with the last two arguments: a disabled allow rule, `enable` "0" and `allow` "1",
// would become an enabled deny rule if they were swapped.
std::int32_t NewAccessRestriction(Text name, Text own_host, Text own_port, Text rem_host,
                                  Text rem_port, Text enable, Text allow) {
  return NewItem(ItemKind::kAccess,
                 AccessTexts(name, own_host, own_port, rem_host, rem_port, enable, allow));
}

// `name` is the name after the edit; the rule is found by `old_name`.
bool EditAccessRestriction(Text old_name, Text name, Text own_host, Text own_port, Text rem_host,
                           Text rem_port, Text enable, Text allow) {
  return EditItem(ItemKind::kAccess, old_name,
                  AccessTexts(name, own_host, own_port, rem_host, rem_port, enable, allow));
}

// The name alone does not identify an item: the kind passed with it tells a rule from, say, a
// proxy server of the same name.
std::string ShowAccessRestriction(Text name) { return ShowItem(ItemKind::kAccess, name); }

}  // namespace wendlock::app
