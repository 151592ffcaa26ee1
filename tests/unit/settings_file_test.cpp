// The settings file: the reading rules, the exact bytes written, loading into items and
// variables, and the atomic save.
#include "app/settings_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/item_lists.h"
#include "core/password_hash.h"
#include "core_items_fixture.h"
#include "platform/errors.h"

namespace wendlock::app {
namespace {

using KeyList = std::vector<std::pair<std::string, std::string>>;

// The UTF-8 byte order mark, which opens what RenderSettings returns and which the reader drops
// when it stands first. Tests wrap it in std::string before joining, since a string_view has no
// operator+ with a literal here.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The global section as a core with default values renders it, blank line at the end included. The
// mark is left out so that tests put it in front themselves.
const std::string kDefaultGlobals =
    "[Wendlock]\nTime=yy-mm-dd hh:nn:ss\nLog=0\nError=0\nHTTPS=0\nUpdate=1\nStats=1\n"
    "DNS=0.0.0.0\nDNSInt=5\n\n";

// Binary mode keeps CR, LF and odd bytes just as the test spells them, and trunc replaces what an
// earlier case wrote. A failed assertion leaves only this helper; the calling test runs on.
void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Returns the raw bytes, line ends included. A file that can't be opened gives an empty string
// rather than a failure, so callers compare the content with something that isn't empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// CR, LF and CR LF each end a line. Keys before the first header, comment lines and lines without
// an equals sign yield nothing.
TEST(SettingsReader, SplitsLinesAtEveryLineEndAndTrimsThem) {
  const auto sections = ParseIni(
      "before=ignored\n[ One ]\r\n  a = 1 \rb\t=\t2\r\n\r\n; c=3\nno equals sign\n"
      "d==4=\ne=\n\"f\"='x y'\n[Two]\ng=7");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, "One");
  // A line is split at its first equals sign only, so "d==4=" gives the key d with the value
  // "=4=". Blanks and tabs around key and value go, but quotes are ordinary characters and stay on
  // both.
  EXPECT_EQ(sections[0].keys,
            (KeyList{{"a", "1"}, {"b", "2"}, {"d", "=4="}, {"e", ""}, {"\"f\"", "'x y'"}}));
  EXPECT_EQ(sections[1].name, "Two");
  EXPECT_EQ(sections[1].keys, (KeyList{{"g", "7"}}));
}

// The repeat is dropped whole and not merged: its Type doesn't replace the first one, and its Host
// isn't added to the first section either.
TEST(SettingsReader, KeepsOnlyTheFirstOfSectionsThatDifferInCase) {
  const auto sections = ParseIni("[Office]\nType=Proxy\n[OFFICE]\nType=Mapper\nHost=x\n[b]\nk=v");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, "Office");
  EXPECT_EQ(sections[0].keys, (KeyList{{"Type", "Proxy"}}));
  EXPECT_EQ(sections[1].name, "b");
}

// Find returns a pointer so that a key with an empty value (a pointer to "") can be told from a
// missing key (null). The whole name has to match: "Typ" doesn't find "type".
TEST(SettingsReader, FindsKeysWithoutRegardToCaseAndTheFirstLineCounts) {
  const auto sections = ParseIni("[s]\ntype=first\nTYPE=second\nHost=\n");
  ASSERT_EQ(sections.size(), 1u);
  const IniSection& section = sections[0];
  ASSERT_NE(section.Find("Type"), nullptr);
  EXPECT_EQ(*section.Find("Type"), "first");
  ASSERT_NE(section.Find("host"), nullptr) << "an empty value is present";
  EXPECT_EQ(*section.Find("host"), "");
  EXPECT_EQ(section.Find("Port"), nullptr);
  EXPECT_EQ(section.Find("Typ"), nullptr);
}

// Bytes that are not valid UTF-8, such as FF FE, pass through unchanged, so the reader neither
// checks nor converts the encoding.
TEST(SettingsReader, SkipsOneLeadingByteOrderMarkAndKeepsOtherBytesAsTheyAre) {
  const std::string content = std::string(kBom) + "[s]\nname=caf\xC3\xA9 \xFF\xFE\n";
  const auto sections = ParseIni(content);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].name, "s");
  EXPECT_EQ(sections[0].keys, (KeyList{{"name", "caf\xC3\xA9 \xFF\xFE"}}));
  // A mark that does not stand first is part of the line.
  const auto late = ParseIni("\n" + std::string(kBom) + "[s]");
  // Behind the empty first line the mark is the start of the second one, which then doesn't begin
  // with a bracket and so is no header.
  EXPECT_TRUE(late.empty());
}

// "[a=b]" is a header although it holds an equals sign. "[ ]" is trimmed to the empty name and so
// repeats "[]": it is dropped along with its k=w, which leaves two sections and the single key
// k=v.
TEST(SettingsReader, HeadersNeedBothBracketsAndMayBeEmpty) {
  const auto sections = ParseIni("[\n]\n[a=b]\n[]\nk=v\n[ ]\nk=w\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, "a=b");
  EXPECT_EQ(sections[1].name, "");
  EXPECT_EQ(sections[1].keys, (KeyList{{"k", "v"}}));
}

using SettingsFile = CoreItemsTest;

// Compares the whole text, so a change to a default, to the key order or to the blank line at the
// end shows up here.
TEST_F(SettingsFile, WritesTheDefaultGlobalsExactly) {
  EXPECT_EQ(RenderSettings(), std::string(kBom) + kDefaultGlobals);
}

// The kinds follow the global section in a fixed order: proxies, mappers, resolvers, access rules.
// The create functions return the index of the new item in its own list, hence 0 and 1 for the two
// proxies and again for the two mappers.
TEST_F(SettingsFile, WritesEveryKindInListOrderWithItsKeys) {
  // The password is handed over already hashed, so the expected text below can hold the very same
  // string.
  const std::string hash = core::MakePasswordHash("pw");
  ASSERT_EQ(
      NewProxyServer("P", "::1", "1080", "0", "1", "0", "bob", hash, "2", "0", "7", "8", "9", "10"),
      0);
  ASSERT_EQ(AddProxy("gone", "0.0.0.0", "1081"), 1);
  // A target that is an address is written as MapHost, while the name given to the next mapper is
  // written as Domain. The empty arguments there take the defaults: Queue=15, Limit=0, Buffer=64,
  // Wait=5.
  ASSERT_EQ(AddMapper("byaddr", "0.0.0.0", "2222", "10.0.0.5", "22"), 0);
  ASSERT_EQ(NewPortMapper("byname", "::", "53", "example.com", "5353", "0", "1", "1", "1", "", "",
                          "", ""),
            1);
  ASSERT_EQ(NewDomainResolver("example.com", "0", "1", "3"), 0);
  ASSERT_EQ(NewAccessRestriction("A", "0.0.0.0", "0", "example.com", "443", "1", "0"), 0);
  // A deleted item leaves an empty slot in its list. Rendering has to step over it, so no section
  // "gone" is expected below.
  App().FProxyList[1].reset();
  core::Core().FConfLog = true;
  core::Core().FConfDNSInt = -3;
  // The arguments reach the file in another order than they were passed. For "P" the values 0, 1,
  // 0 after the port become Five, Four and HTTP, then come user, password, Secure=2 and Enable=0,
  // and 7 to 10 are Queue, Limit, Buffer and Wait. For "A" the last two, 1 and 0, are Enable and
  // Allow.
  EXPECT_EQ(RenderSettings(),
            std::string(kBom) +
                "[Wendlock]\nTime=yy-mm-dd hh:nn:ss\nLog=1\nError=0\nHTTPS=0\nUpdate=1\nStats=1\n"
                "DNS=0.0.0.0\nDNSInt=-3\n\n"
                "[P]\nType=Proxy\nHost=::1\nPort=1080\nUser=bob\nPass=" +
                hash +
                "\nQueue=7\nLimit=8\nBuffer=9\nWait=10\nFive=0\nFour=1\nHTTP=0\nSecure=2\n"
                "Enable=0\n\n"
                "[byaddr]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=2222\nMapHost=10.0.0.5\n"
                "MapPort=22\nQueue=15\nLimit=0\nBuffer=64\nWait=5\nTCP=1\nUDP=1\nSecure=0\n"
                "Enable=1\n\n"
                "[byname]\nType=Mapper\nOwnHost=::\nOwnPort=53\nDomain=example.com\n"
                "MapPort=5353\nQueue=15\nLimit=0\nBuffer=64\nWait=5\nTCP=0\nUDP=1\nSecure=1\n"
                "Enable=1\n\n"
                "[example.com]\nType=Domain\nWait=3\nFour=0\nEnable=1\n\n"
                "[A]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=example.com\n"
                "RemPort=443\nAllow=0\nEnable=1\n\n");
}

// A line feed written as it is would end the value early, and the reader would take the rest for a
// line of its own, perhaps a key or a header.
TEST_F(SettingsFile, WritesControlCharactersAsBlanksSoEveryValueKeepsItsLine) {
  ASSERT_EQ(NewProxyServer("two\nlines", "::", "1", "", "", "", "a\rb\tc\x1b", "", "", "", "", "",
                           "", ""),
            0);
  core::Core().FConfTime = "hh\nnn";
  const std::string written = RenderSettings();
  EXPECT_NE(written.find("[two lines]\n"), std::string::npos);
  // CR, tab and the escape character each become one blank, so the value ends in a blank here. The
  // reader trims it, which is why the user read back below is "a b c" without it.
  EXPECT_NE(written.find("\nUser=a b c \n"), std::string::npos);
  EXPECT_NE(written.find("\nTime=hh nn\n"), std::string::npos);
  // Read back, the item is whole and nothing else appears.
  WriteFile(SettingsPath(), written);
  // Empties the lists and restores the defaults, so that what is checked next can only have come
  // from the file.
  ResetCore();
  EXPECT_EQ(Logged([] { LoadSettings(); }), (std::vector<std::string>{"[Main] Settings loaded"}));
  EXPECT_EQ(GetProxyServer("two lines"), 0);
  EXPECT_EQ(App().FProxyList.size(), 1u);
  EXPECT_EQ(App().FProxyList[0]->FUser.Get(), "a b c");
  EXPECT_EQ(core::Core().FConfTime, "hh nn");
}

// The interval is set to 9, not left at its default of 5, so that a load which fell back to the
// defaults would be noticed.
TEST_F(SettingsFile, WithoutAFileNothingIsPrintedOrChanged) {
  core::Core().FConfDNSInt = 9;
  EXPECT_TRUE(Logged([] { LoadSettings(); }).empty());
  std::filesystem::create_directory(SettingsPath());
  EXPECT_TRUE(Logged([] { LoadSettings(); }).empty()) << "a directory counts as no file";
  EXPECT_EQ(core::Core().FConfDNSInt, 9);
  EXPECT_TRUE(App().FProxyList.empty());
}

// Unlike a missing file, a file with nothing in it still counts as loaded and prints the message.
// A header behind a semicolon is a comment, so the Log=1 after it can't take effect either.
TEST_F(SettingsFile, AnEmptyOrCommentOnlyFileIsLoadedAndChangesNothing) {
  for (const std::string content : {"", "; only a comment\n\n   \n;[Wendlock]\n;Log=1\n"}) {
    WriteFile(SettingsPath(), content);
    EXPECT_EQ(Logged([] { LoadSettings(); }), (std::vector<std::string>{"[Main] Settings loaded"}));
    EXPECT_EQ(RenderSettings(), std::string(kBom) + kDefaultGlobals);
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, so the load has to fail on it
// instead of waiting.
TEST_F(SettingsFile, ASymbolicLinkIsReadThroughAndAFifoIsAnError) {
  const std::string target = FDir + "/elsewhere.ini";
  WriteFile(target, "[Wendlock]\nDNSInt=42\n");
  std::filesystem::create_symlink(target, SettingsPath());
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(core::Core().FConfDNSInt, 42);
  // Removes the link alone, not the file it points to, and so frees the path for the FIFO.
  std::filesystem::remove(SettingsPath());
  ASSERT_EQ(::mkfifo(SettingsPath().c_str(), 0600), 0);
  EXPECT_THROW(LoadSettings(), platform::EInOutError);
}

// Each row is loaded as a global section of its own, and its condition is then tested on the
// core's variables.
TEST_F(SettingsFile, GlobalValuesAreTakenOnlyAsTheRulesSay) {
  struct Case {
    std::string lines;
    std::function<bool()> holds;
  };
  // Global switches are read as numbers: any value here that is a nonzero number, such as 2, 0x1
  // or -1, turns one on, while the word "true" doesn't. "$10" is hexadecimal and gives 16, "ten"
  // leaves the default 5, and of two DNSInt lines the first wins. Time and DNS are taken as text,
  // unchecked and even when empty.
  const std::vector<Case> cases = {
      {"Log=true", [] { return !core::Core().FConfLog; }},
      {"Log=2", [] { return core::Core().FConfLog; }},
      {"Log=0x1", [] { return core::Core().FConfLog; }},
      {"Log = 1", [] { return core::Core().FConfLog; }},
      {"Log=", [] { return !core::Core().FConfLog; }},
      {"update=0\nSTATS=0", [] { return !core::Core().FConfUpdate && !core::Core().FConfStats; }},
      {"Error=1\nHTTPS=-1", [] { return core::Core().FConfError && core::Core().FConfHTTPS; }},
      {"Time=", [] { return core::Core().FConfTime.empty(); }},
      {"Time='T' hh", [] { return core::Core().FConfTime == "'T' hh"; }},
      {"DNS=", [] { return core::Core().FConfDNS.empty(); }},
      {"DNS=not checked", [] { return core::Core().FConfDNS == "not checked"; }},
      {"DNSInt=ten", [] { return core::Core().FConfDNSInt == 5; }},
      {"DNSInt=$10", [] { return core::Core().FConfDNSInt == 16; }},
      {"DNSInt=-7\nDNSInt=8", [] { return core::Core().FConfDNSInt == -7; }},
  };
  for (const Case& c : cases) {
    // Rows must not inherit values: "Log=" is expected to leave the switch off right after a row
    // that turned it on.
    ResetCore();
    WriteFile(SettingsPath(), "[Wendlock]\n" + c.lines + "\n");
    EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded") << c.lines;
    EXPECT_TRUE(c.holds()) << c.lines;
  }
}

// Item keys are found in any case, but this section name is not. "[wendlock]" is handled as an
// item section, and having no Type it is skipped without a message.
TEST_F(SettingsFile, OnlyTheExactlySpelledGlobalSectionIsGlobal) {
  WriteFile(SettingsPath(), "[wendlock]\nLog=1\nDNSInt=1\n");
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_FALSE(core::Core().FConfLog);
  EXPECT_EQ(core::Core().FConfDNSInt, 5);
}

// A section without a Type, or without a key its type needs, is skipped silently. A Type that is
// present but unknown is reported, and that includes the empty one. The type's value is
// case-sensitive ("proxy" is unknown) while the key names are not, so only "Keys" becomes an item.
TEST_F(SettingsFile, ItemSectionsAreSkippedOrReportedByTheirType) {
  WriteFile(SettingsPath(),
            "[NoType]\nHost=::\nPort=1\n"
            "[Lower]\nType=proxy\nHost=::\nPort=2\n"
            "[Empty]\nType=\n"
            "[NoPort]\nType=Proxy\nHost=::\n"
            "[Keys]\ntype=Proxy\nHOST=::\nport=3\n"
            "[NoTarget]\nType=Mapper\nOwnHost=::\nOwnPort=4\nMapPort=5\n"
            "[NoRemPort]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::\n");
  EXPECT_EQ(Logged([] { LoadSettings(); }),
            (std::vector<std::string>{
                "[Main] Unknown settings section type: proxy",
                "[Main] Unknown settings section type: ", "[Main] Settings loaded"}));
  ASSERT_EQ(App().FProxyList.size(), 1u);
  EXPECT_EQ(App().FProxyList[0]->FName.Get(), "Keys");
  EXPECT_TRUE(App().FMapperList.empty());
  EXPECT_TRUE(App().FAccessList.empty());
  // What was skipped is gone from the file after the next save.
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  const std::string saved = ReadFile(SettingsPath());
  EXPECT_EQ(saved.find("NoPort"), std::string::npos);
  // The save writes from memory, so the keys come out in their standard spelling and not as
  // "type", "HOST" and "port".
  EXPECT_NE(saved.find("[Keys]\nType=Proxy\nHost=::\nPort=3\n"), std::string::npos);
}

// What decides is that the key is there, not what it holds. The empty MapHost in "[Both]" wins
// over the usable Domain and is refused, which is why the message ends with nothing after its
// colon.
TEST_F(SettingsFile, AMapperTakesMapHostWheneverItIsPresent) {
  WriteFile(SettingsPath(),
            "[Both]\nType=Mapper\nOwnHost=::\nOwnPort=1\nMapHost=\nDomain=example.com\n"
            "MapPort=2\n"
            "[ByDomain]\nType=Mapper\nOwnHost=::\nOwnPort=3\nDomain=Example.COM\nMapPort=4\n");
  EXPECT_EQ(Logged([] { LoadSettings(); }),
            (std::vector<std::string>{"[Main] Invalid port mapper IP address or domain specified: ",
                                      "[Main] Settings loaded"}));
  ASSERT_EQ(App().FMapperList.size(), 1u);
  EXPECT_EQ(App().FMapperList[0]->FDomain.Get(), "example.com");
}

// A resolver's name is itself a host name, so it is lowered like one and found as "example.com".
// Item names such as "Office" and the user "Bob" stay as typed.
TEST_F(SettingsFile, HostsAndResolverNamesAreLowerCasedAndOtherNamesKeepTheirCase) {
  WriteFile(SettingsPath(),
            "[Office]\nType=Proxy\nHost=FE80::1\nPort=1080\nUser=Bob\n"
            "[Example.COM]\nType=Domain\n"
            "[Rule]\nType=Access\nOwnHost=FE80::1\nOwnPort=0\nRemHost=Example.COM\nRemPort=0\n"
            "[Map]\nType=Mapper\nOwnHost=FE80::2\nOwnPort=1\nMapHost=ABCD::1\nMapPort=1\n");
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(ShowProxyServer("Office"),
            "Office | fe80::1:1080 | SOCKS | Plain | U: Bob | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | "
            "Enabled");
  EXPECT_EQ(GetDomainResolver("example.com"), 0);
  EXPECT_EQ(ShowAccessRestriction("Rule"), "Rule | fe80::1:0 | example.com:0 | Allow | Enabled");
  EXPECT_EQ(App().FMapperList[0]->FOwnHost.Get(), "fe80::2");
  EXPECT_EQ(App().FMapperList[0]->FMapHost.Get(), "abcd::1");
}

TEST_F(SettingsFile, LaterSectionsThatConflictAreRefusedByTheCreateFunction) {
  WriteFile(SettingsPath(),
            "[First]\nType=Proxy\nHost=0.0.0.0\nPort=1080\n"
            "[Second]\nType=Proxy\nHost=127.0.0.1\nPort=1080\n"
            "[first]\nType=Mapper\nOwnHost=::\nOwnPort=9\nMapHost=::1\nMapPort=9\n"
            "[r1]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::1\nRemPort=0\n"
            "[r2]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::1\nRemPort=0\nAllow=0\n");
  EXPECT_EQ(
      Logged([] { LoadSettings(); }),
      (std::vector<std::string>{"[Main] Specified port conflicts with existing proxy server: First",
                                "[Main] Specified port conflicts with existing access "
                                "restriction: r1",
                                "[Main] Settings loaded"}));
  EXPECT_EQ(App().FProxyList.size(), 1u);
  EXPECT_TRUE(App().FMapperList.empty()) << "a caseless repeat of a section name is ignored";
  EXPECT_EQ(App().FAccessList.size(), 1u);
}

// Two values that differ only in a control character were both loaded, saved blanked, and the
// second then dropped at the next load as a conflict.
TEST_F(SettingsFile, ValuesAreBlankedAsTheSaveWritesThemBeforeTheConflictTests) {
  // The literals are broken after \x01 and \x02 because a hex escape takes in every hex digit that
  // follows, and the b would be one of them.
  WriteFile(SettingsPath(),
            std::string("[r1]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=a\x01" "b\nRemPort=0\n"
                        "[r2]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=a\x02" "b\nRemPort=0\n"));
  EXPECT_EQ(Logged([] { LoadSettings(); }),
            (std::vector<std::string>{
                "[Main] Specified port conflicts with existing access restriction: r1",
                "[Main] Settings loaded"}));
  ASSERT_EQ(App().FAccessList.size(), 1u);
  // Both hosts turn into "a b" at the load, so the conflict is found at once and the saved text
  // loads back unchanged.
  EXPECT_EQ(App().FAccessList[0]->FRemHost.Get(), "a b");
  const std::string saved = RenderSettings();
  ResetCore();
  WriteFile(SettingsPath(), saved);
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(RenderSettings(), saved);
}

// The file mixes the kinds and puts the global section last. The save sorts them by kind, yet
// "deny" stays ahead of "allow" as in the file.
TEST_F(SettingsFile, SavesKindByKindKeepingTheOrderWithinEachList) {
  WriteFile(SettingsPath(),
            "[deny]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::\nRemPort=0\nAllow=false\n"
            "[p]\nType=Proxy\nHost=::\nPort=1\nEnable=0x0\n"
            "[allow]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::1\nRemPort=0\nAllow=TRUE\n"
            "Enable=no\n"
            "[Wendlock]\nStats=0\n");
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  const std::string saved = ReadFile(SettingsPath());
  EXPECT_TRUE(saved.starts_with(std::string(kBom) + "[Wendlock]\n")) << saved;
  EXPECT_NE(saved.find("\nStats=0\n"), std::string::npos);
  const std::size_t proxy = saved.find("[p]\n");
  const std::size_t deny = saved.find("[deny]\n");
  const std::size_t allow = saved.find("[allow]\n");
  EXPECT_LT(proxy, deny);
  EXPECT_LT(deny, allow);
  // npos is the largest value a position can have, so this check together with the two comparisons
  // before it proves that all three sections were found.
  EXPECT_NE(allow, std::string::npos);
  // Item sections read booleans as numbers or words; "no" is neither and takes the default.
  EXPECT_NE(saved.find("Enable=0\n\n[deny]"), std::string::npos);
  EXPECT_NE(saved.find("RemHost=::\nRemPort=0\nAllow=0\nEnable=1\n"), std::string::npos);
  EXPECT_NE(saved.find("RemHost=::1\nRemPort=0\nAllow=1\nEnable=1\n"), std::string::npos);
}

TEST_F(SettingsFile, AClearPasswordIsWrittenBackHashed) {
  // The cache is emptied here and again at the end, so that no remembered password is carried into
  // this test or out of it.
  core::ClearPasswordCache();
  const std::string hash = core::MakePasswordHash("kept");
  WriteFile(SettingsPath(),
            "[clear]\nType=Proxy\nHost=::\nPort=1\nUser=u\nPass=secret\n"
            "[hashed]\nType=Proxy\nHost=::\nPort=2\nUser=u\nPass=" +
                hash +
                "\n"
                "[none]\nType=Proxy\nHost=::\nPort=3\nUser=u\nPass=\n");
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  const auto sections = ParseIni(ReadFile(SettingsPath()));
  // The global section comes first even though the file had none, so the three proxies are at 1 to
  // 3.
  ASSERT_EQ(sections.size(), 4u);
  const std::string written = *sections[1].Find("Pass");
  EXPECT_TRUE(core::IsPasswordHash(written)) << written;
  // The hash is made during the test, so it is checked against the clear password instead of a
  // fixed text. A value that is already a hash is not hashed again, and an empty password stays
  // empty.
  EXPECT_TRUE(core::CheckPassword("u", "secret", written));
  EXPECT_EQ(*sections[2].Find("Pass"), hash);
  EXPECT_EQ(*sections[3].Find("Pass"), "");
  core::ClearPasswordCache();
}

// The input has no mark and ends its lines with CR LF. Neither is remembered: the output has the
// mark and bare line feeds.
TEST_F(SettingsFile, ACrLfFileIsReadAndWrittenBackWithLfAndTheMark) {
  WriteFile(SettingsPath(),
            "[Wendlock]\r\nDNSInt=7\r\n\r\n[p]\r\nType=Proxy\r\nHost=::\r\nPort=1\r\n");
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  const std::string saved = ReadFile(SettingsPath());
  EXPECT_TRUE(saved.starts_with(kBom));
  EXPECT_EQ(saved.find('\r'), std::string::npos);
  EXPECT_NE(saved.find("\nDNSInt=7\n"), std::string::npos);
  EXPECT_NE(saved.find("[p]\nType=Proxy\n"), std::string::npos);
}

// Covers one item of each kind with values other than the defaults. For the bytes to match, the
// hash made from "pw" must be kept as it is by the second rendering and by the load alike.
TEST_F(SettingsFile, ASavedFileLoadsBackToTheSameBytes) {
  ASSERT_EQ(
      NewProxyServer("P", "::1", "1080", "0", "1", "1", "bob", "pw", "4", "0", "1", "2", "3", "4"),
      0);
  ASSERT_EQ(AddMapper("M", "0.0.0.0", "2222", "example.com", "22"), 0);
  ASSERT_EQ(NewDomainResolver("example.com", "0", "0", "-1"), 0);
  ASSERT_EQ(NewAccessRestriction("A", "::", "0", "example.com", "0", "0", "0"), 0);
  core::Core().FConfTime = "hh:nn";
  core::Core().FConfDNS = "::1";
  const std::string first = RenderSettings();
  EXPECT_EQ(RenderSettings(), first) << "saving the same memory twice gives the same bytes";
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  EXPECT_EQ(ReadFile(SettingsPath()), first);
  ResetCore();
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  EXPECT_EQ(RenderSettings(), first);
}

// The empty slot isn't saved, so the list closes up at the next load and "c" moves from index 2 to
// 1. An index is therefore not stable across a save and load.
TEST_F(SettingsFile, AfterADeleteTheOtherSectionsKeepTheirOrder) {
  ASSERT_EQ(AddProxy("a", "::", "1"), 0);
  ASSERT_EQ(AddProxy("b", "::", "2"), 1);
  ASSERT_EQ(AddProxy("c", "::", "3"), 2);
  App().FProxyList[1].reset();
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  ResetCore();
  EXPECT_EQ(LoggedLine([] { LoadSettings(); }), "[Main] Settings loaded");
  ASSERT_EQ(App().FProxyList.size(), 2u);
  EXPECT_EQ(App().FProxyList[0]->FName.Get(), "a");
  EXPECT_EQ(App().FProxyList[1]->FName.Get(), "c");
}

// Sections are applied in file order, with no earlier pass for the global one. The message for
// "[x]" still carries the default time stamp, while those from "[y]" on carry the new one.
TEST_F(SettingsFile, TheGlobalSectionTakesEffectWhereItStands) {
  // Quoted text in a time format is printed literally, so the stamp becomes the fixed word "late"
  // and can be searched for.
  WriteFile(SettingsPath(), "[x]\nType=Bogus\n[Wendlock]\nTime='late'\n[y]\nType=Bogus\n");
  ::testing::internal::CaptureStdout();
  // Called directly and not through Logged, whose lines are compared elsewhere without their time
  // stamp; here the stamp is what matters.
  LoadSettings();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(output.starts_with("[late]")) << output;
  EXPECT_NE(output.find("\n[late] [Main] Unknown settings section type: Bogus\n"
                        "[late] [Main] Settings loaded\n"),
            std::string::npos)
      << output;
}

TEST_F(SettingsFile, SavingCreatesAFileOnlyItsOwnerCanRead) {
  // With no bits masked, the file's mode is exactly what the save asks for, and a usual umask
  // can't hide a mode that is too wide. The mask belongs to the whole process, so it is put back
  // right after the save.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat(SettingsPath().c_str(), &status), 0);
  // 07777 removes the file type from st_mode but keeps the set-id and sticky bits, so those have
  // to be clear too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(SettingsPath()), RenderSettings());
}

// Loading follows a link, but saving puts a new regular file in its place, as a rename over the
// path does. The old target keeps its content and is no longer connected to the settings.
TEST_F(SettingsFile, ASymbolicLinkIsReplacedNotWrittenThrough) {
  const std::string target = FDir + "/elsewhere.ini";
  WriteFile(target, "untouched");
  std::filesystem::create_symlink(target, SettingsPath());
  EXPECT_EQ(LoggedLine([] { SaveSettings(); }), "[Main] Settings saved");
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(SettingsPath()));
  EXPECT_EQ(ReadFile(SettingsPath()), RenderSettings());
}

TEST_F(SettingsFile, AFailedSaveRaisesAndLeavesNoTemporaryFile) {
  std::filesystem::create_directory(SettingsPath());
  // A file inside keeps the directory from being empty, so it can't simply be removed or replaced
  // to make room for the settings file.
  WriteFile(SettingsPath() + "/inside", "x");
  EXPECT_THROW(SaveSettings(), platform::EInOutError);
  // The iterator doesn't descend, so "inside" isn't counted. A temporary file left beside the
  // settings path would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(FDir)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "only the directory in the way";
  EXPECT_EQ(ReadFile(SettingsPath() + "/inside"), "x");

  // The second way to fail: the directory that should hold the file doesn't exist.
  core::Core().FAppPath = FDir + "/missing/";
  EXPECT_THROW(SaveSettings(), platform::EInOutError);
}

}  // namespace
}  // namespace wendlock::app
