// The four item kinds, one description each: what the administration, the settings file, the
// -new and -edit actions and the listings know of a kind is read from here, so a new field is
// one row of its kind's table. Rows stand in the order of the settings file.
#pragma once

#include <algorithm>
#include <array>
#include <type_traits>

#include "app/item_description.h"
#include "core/server_item_fields.h"

namespace wendlock::app {

// The tables keep one row per field, each a line or two, so a reader can compare the kinds.
// clang-format off

// ---- Rows that several kinds share. Proxy servers and port mappers keep them in
// core/server_item_fields.h; domain resolvers and access restrictions have a wait or enable
// flag of the same meaning.

template <typename T>
inline constexpr Field<T> kQueueField{.key = "Queue", .form = Form::kNumber, .number = &T::FQueue,
                                      .option = &OptionTexts::queue, .fallback = 15};
template <typename T>
inline constexpr Field<T> kLimitField{.key = "Limit", .form = Form::kNumber, .number = &T::FLimit,
                                      .option = &OptionTexts::limit, .fallback = 0};
template <typename T>
inline constexpr Field<T> kBufferField{.key = "Buffer", .form = Form::kNumber,
                                       .number = &T::FBuffer, .option = &OptionTexts::buffer,
                                       .fallback = 64};
template <typename T>
inline constexpr Field<T> kWaitField{.key = "Wait", .form = Form::kNumber, .number = &T::FWait,
                                     .option = &OptionTexts::wait, .fallback = 5};
template <typename T>
inline constexpr Field<T> kSecureField{.key = "Secure", .form = Form::kLevel,
                                       .number = &T::FSecure, .option = &OptionTexts::secure,
                                       .fallback = 0};
template <typename T>
inline constexpr Field<T> kEnableField{.key = "Enable", .form = Form::kFlag,
                                       .flag = &T::FIsEnable, .option = &OptionTexts::enable,
                                       .fallback = 1, .on = "Enabled", .off = "Disabled"};

// ---- Proxy servers

inline constexpr std::array<Field<TProxyServer>, 13> kProxyFields{{
    {.key = "Host", .form = Form::kHost, .text = &TProxyServer::FHost,
     .option = &OptionTexts::host, .test = Test::kAddress, .required = true},
    {.key = "Port", .form = Form::kNumber, .number = &TProxyServer::FPort,
     .option = &OptionTexts::port, .test = Test::kPort, .required = true},
    {.key = "User", .form = Form::kText, .text = &TProxyServer::FUser,
     .option = &OptionTexts::user},
    {.key = "Pass", .form = Form::kPassword, .text = &TProxyServer::FPass,
     .option = &OptionTexts::pass},
    kQueueField<TProxyServer>,
    kLimitField<TProxyServer>,
    kBufferField<TProxyServer>,
    kWaitField<TProxyServer>,
    {.key = "Five", .form = Form::kFlag, .flag = &TProxyServer::FIsFive, .fallback = 1},
    {.key = "Four", .form = Form::kFlag, .flag = &TProxyServer::FIsFour, .fallback = 1},
    {.key = "HTTP", .form = Form::kFlag, .flag = &TProxyServer::FIsHTTP, .fallback = 0},
    kSecureField<TProxyServer>,
    kEnableField<TProxyServer>,
}};

inline constexpr std::array<ChoiceWord, 4> kProxyProtocols{{
    {.word = "https", .listed = "HTTPS", .on = {"HTTP", ""}},
    {.word = "socks", .listed = "SOCKS", .on = {"Five", "Four"}},
    {.word = "socks5", .listed = "SOCKS5", .on = {"Five", ""}},
    {.word = "socks4", .listed = "SOCKS4", .on = {"Four", ""}},
}};

inline constexpr KindDescription<TProxyServer> kProxyKind{
    .texts = {ItemKind::kProxy, "proxy", "Proxy", "Proxy server", "proxy server"},
    .list = []() -> ItemList<TProxyServer>& { return App().FProxyList; },
    .fields = kProxyFields,
    .choice = kProxyProtocols,
    // Only whether a password is set is shown, never the stored hash.
    .listing = "{Host}:{Port} | {prot} | {Secure} | U: {User} | P: {Pass} | Q: {Queue} | "
               "L: {Limit} | W: {Wait} | B: {Buffer} | {Enable}",
    .conflict = Conflict::kListening,
    .conflict_keys = {"Host", "Port", "", ""},
    // Any other TLS word makes a new proxy server plain.
    .new_tests_secure = false,
};

// ---- Port mappers

inline constexpr std::array<Field<TPortMapper>, 12> kMapperFields{{
    {.key = "OwnHost", .form = Form::kHost, .text = &TPortMapper::FOwnHost,
     .option = &OptionTexts::host, .test = Test::kAddress, .required = true},
    {.key = "OwnPort", .form = Form::kNumber, .number = &TPortMapper::FOwnPort,
     .option = &OptionTexts::port, .test = Test::kPort, .required = true},
    {.key = "MapHost", .form = Form::kTarget, .text = &TPortMapper::FMapHost,
     .option = &OptionTexts::remhost, .test = Test::kAddressOrDomain, .required = true,
     .domain = &TPortMapper::FDomain, .domain_key = "Domain"},
    {.key = "MapPort", .form = Form::kNumber, .number = &TPortMapper::FMapPort,
     .option = &OptionTexts::remport, .test = Test::kPort, .required = true},
    kQueueField<TPortMapper>,
    kLimitField<TPortMapper>,
    kBufferField<TPortMapper>,
    kWaitField<TPortMapper>,
    {.key = "TCP", .form = Form::kFlag, .flag = &TPortMapper::FIsTCP, .fallback = 1},
    {.key = "UDP", .form = Form::kFlag, .flag = &TPortMapper::FIsUDP, .fallback = 1},
    kSecureField<TPortMapper>,
    kEnableField<TPortMapper>,
}};

inline constexpr std::array<ChoiceWord, 3> kMapperProtocols{{
    {.word = "both", .listed = "Both", .on = {"TCP", "UDP"}},
    {.word = "tcp", .listed = "TCP", .on = {"TCP", ""}},
    {.word = "udp", .listed = "UDP", .on = {"UDP", ""}},
}};

inline constexpr KindDescription<TPortMapper> kMapperKind{
    .texts = {ItemKind::kMapper, "mapper", "Mapper", "Port mapper", "port mapper"},
    .list = []() -> ItemList<TPortMapper>& { return App().FMapperList; },
    .fields = kMapperFields,
    .choice = kMapperProtocols,
    .listing = "{OwnHost}:{OwnPort} | {MapHost}:{MapPort} | {prot} | {Secure} | Q: {Queue} | "
               "L: {Limit} | W: {Wait} | B: {Buffer} | {Enable}",
    .conflict = Conflict::kListening,
    .conflict_keys = {"OwnHost", "OwnPort", "", ""},
    .new_tests_secure = true,
};

// ---- Domain resolvers: the name is the domain. The current address and the time of the last
// lookup are not stored.

inline constexpr std::array<Field<TDomainResolver>, 3> kDomainFields{{
    kWaitField<TDomainResolver>,
    {.key = "Four", .form = Form::kFlag, .flag = &TDomainResolver::FIsFour, .fallback = 1},
    kEnableField<TDomainResolver>,
}};

inline constexpr std::array<ChoiceWord, 2> kDomainProtocols{{
    {.word = "ipv4", .listed = "IPv4", .on = {"Four", ""}},
    {.word = "ipv6", .listed = "IPv6", .on = {"", ""}},
}};

inline constexpr KindDescription<TDomainResolver> kDomainKind{
    .texts = {ItemKind::kDomain, "domain", "Domain", "Domain resolver", "domain resolver"},
    .list = []() -> ItemList<TDomainResolver>& { return App().FDomainList; },
    .fields = kDomainFields,
    .choice = kDomainProtocols,
    .listing = "{prot} | W: {Wait} | {Enable}",
    .conflict = Conflict::kNameOnly,
    .conflict_keys = {"", "", "", ""},
    .domain_names = true,
};

// ---- Access restrictions

inline constexpr std::array<Field<TAccessRestriction>, 6> kAccessFields{{
    {.key = "OwnHost", .form = Form::kHost, .text = &TAccessRestriction::FOwnHost,
     .option = &OptionTexts::host, .test = Test::kAddress, .required = true},
    {.key = "OwnPort", .form = Form::kNumber, .number = &TAccessRestriction::FOwnPort,
     .option = &OptionTexts::port, .test = Test::kPortOrAny, .required = true},
    {.key = "RemHost", .form = Form::kHost, .text = &TAccessRestriction::FRemHost,
     .option = &OptionTexts::remhost, .test = Test::kAddressOrDomain, .required = true},
    {.key = "RemPort", .form = Form::kNumber, .number = &TAccessRestriction::FRemPort,
     .option = &OptionTexts::remport, .test = Test::kPortOrAny, .required = true},
    {.key = "Allow", .form = Form::kFlag, .flag = &TAccessRestriction::FIsAllow,
     .option = &OptionTexts::allow, .fallback = 1, .on = "Allow", .off = "Deny"},
    kEnableField<TAccessRestriction>,
}};

inline constexpr KindDescription<TAccessRestriction> kAccessKind{
    .texts = {ItemKind::kAccess, "access", "Access", "Access restriction", "access restriction"},
    .list = []() -> ItemList<TAccessRestriction>& { return App().FAccessList; },
    .fields = kAccessFields,
    .choice = {},
    .listing = "{OwnHost}:{OwnPort} | {RemHost}:{RemPort} | {Allow} | {Enable}",
    .conflict = Conflict::kSameRule,
    .conflict_keys = {"OwnHost", "OwnPort", "RemHost", "RemPort"},
};

// clang-format on

// ---- By kind

// Calls `visit` with the description of `kind`; every instance must return the same type.
template <typename Visit>
decltype(auto) WithKind(ItemKind kind, Visit&& visit) {
  switch (kind) {
    case ItemKind::kProxy:
      return visit(kProxyKind);
    case ItemKind::kMapper:
      return visit(kMapperKind);
    case ItemKind::kDomain:
      return visit(kDomainKind);
    case ItemKind::kAccess:
      break;
  }
  return visit(kAccessKind);
}

// Calls `visit` with every description in list order: proxy servers, port mappers, domain
// resolvers, access restrictions.
template <typename Visit>
void ForEachKind(Visit&& visit) {
  visit(kProxyKind);
  visit(kMapperKind);
  visit(kDomainKind);
  visit(kAccessKind);
}

// Calls `visit` with the descriptions of the kinds that serve clients and keep counters (their
// items extend ServerItemFields), in list order: proxy servers, port mappers.
template <typename Visit>
void ForEachServingKind(Visit&& visit) {
  ForEachKind([&visit](const auto& kind) {
    using Item = typename std::remove_cvref_t<decltype(kind.list())>::value_type::element_type;
    if constexpr (std::is_base_of_v<core::ServerItemFields, Item>) {
      visit(kind);
    }
  });
}

// ---- What a description must hold together; checked while compiling.

namespace description_checks {

template <typename T>
constexpr bool HoldsItsForm(const Field<T>& field) {
  const bool text = field.text != nullptr;
  const bool number = field.number != nullptr;
  const bool flag = field.flag != nullptr;
  const bool target = field.domain != nullptr && !field.domain_key.empty();
  switch (field.form) {
    case Form::kText:
    case Form::kHost:
    case Form::kPassword:
      return text && !number && !flag && field.domain == nullptr;
    case Form::kTarget:
      return text && !number && !flag && target;
    case Form::kNumber:
    case Form::kLevel:
      return number && !text && !flag && field.domain == nullptr;
    case Form::kFlag:
      return flag && !text && !number && field.domain == nullptr &&
             field.on.empty() == field.off.empty();
  }
  return false;
}

// Every "{...}" of the listing names a field or, with a choice, "prot".
template <typename T>
constexpr bool ListsOnlyItsFields(const KindDescription<T>& kind) {
  const std::string_view listing = kind.listing;
  for (std::size_t open = listing.find('{'); open != std::string_view::npos;
       open = listing.find('{', open + 1)) {
    const std::size_t close = listing.find('}', open);
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view key = listing.substr(open + 1, close - open - 1);
    if (key == kChoicePlaceholder ? kind.choice.empty() : RowOf(kind, key) == kind.fields.size()) {
      return false;
    }
  }
  return true;
}

template <typename T>
constexpr bool IsSound(const KindDescription<T>& kind) {
  for (std::size_t i = 0; i < kind.fields.size(); ++i) {
    const Field<T>& field = kind.fields[i];
    if (!HoldsItsForm(field) || RowOf(kind, field.key) != i || field.key == "Type") {
      return false;
    }
    // A flag without an option must be one the -prot word sets.
    if (field.option == nullptr && field.form != Form::kFlag) {
      return false;
    }
  }
  for (const ChoiceWord& word : kind.choice) {
    for (std::string_view key : word.on) {
      if (key.empty()) {
        continue;
      }
      const std::size_t row = RowOf(kind, key);
      if (row == kind.fields.size() || kind.fields[row].form != Form::kFlag ||
          kind.fields[row].option) {
        return false;
      }
    }
  }
  for (std::string_view key : kind.conflict_keys) {
    if (!key.empty() && RowOf(kind, key) == kind.fields.size()) {
      return false;
    }
  }
  return ListsOnlyItsFields(kind);
}

static_assert(IsSound(kProxyKind));
static_assert(IsSound(kMapperKind));
static_assert(IsSound(kDomainKind));
static_assert(IsSound(kAccessKind));

}  // namespace description_checks

}  // namespace wendlock::app
