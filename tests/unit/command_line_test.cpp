// The switch reader: prefix matching, the appended and the following value, first occurrence.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_globals.h"
#include "core/globals.h"

namespace wendlock::app {
namespace {

// Sets the process parameters for one case and puts the previous ones back afterwards.
class ParamsScope {
 public:
  // Installs the new parameters and keeps the old ones in one step. FindSwitch takes only a name,
  // so this shared list is how a case reaches it.
  explicit ParamsScope(std::vector<std::string> params)
      : FSaved(std::exchange(App().FParams, std::move(params))) {}
  ~ParamsScope() { App().FParams = std::move(FSaved); }
  // A copy would put the saved parameters back a second time, so copying is ruled out.
  ParamsScope(const ParamsScope&) = delete;
  ParamsScope& operator=(const ParamsScope&) = delete;

 private:
  std::vector<std::string> FSaved;
};

struct SwitchCase {
  std::vector<std::string> params;
  const char* name;
  bool found;
  const char* value;
};

TEST(FindSwitch, ReadsTheValueByTheSwitchRules) {
  // An appended value wins over the next parameter, so "-portal" gives "al" and not "80". One
  // colon is dropped, so "-port::1" gives ":1". A next parameter starting with a dash is not taken
  // as the value, but an appended one may start with it.
  const std::vector<SwitchCase> cases = {
      {{"-port:8080"}, "port", true, "8080"},
      {{"-port8080"}, "port", true, "8080"},
      {{"-port", "8080"}, "port", true, "8080"},
      {{"-PORT", "8080"}, "port", true, "8080"},
      {{"-PoRt:8080"}, "port", true, "8080"},
      {{"-portal", "80"}, "port", true, "al"},
      {{"-port"}, "port", true, ""},
      {{"-port", "-host"}, "port", true, ""},
      {{"-port:"}, "port", true, ""},
      {{"-port", ""}, "port", true, ""},
      {{"-port::1"}, "port", true, ":1"},
      {{"-name=web"}, "name", true, "=web"},
      {{"-name:-x"}, "name", true, "-x"},
      {{"-name", "-x"}, "name", true, ""},
      {{"--new", "proxy"}, "new", false, ""},
      {{"-NEW:proxy"}, "new", true, "proxy"},
      {{"-new", "proxy"}, "new", true, "proxy"},
      {{"new", "-new"}, "new", true, ""},
      {{"-po"}, "port", false, ""},
      {{"", "-x"}, "port", false, ""},
      {{"-port:1", "-port:2"}, "port", true, "1"},
      {{"-list", "mapper", "-name", "x"}, "name", true, "x"},
      {{}, "help", false, ""},
  };
  for (const SwitchCase& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original parameters.
    ParamsScope scope(c.params);
    const SwitchValue result = FindSwitch(c.name);
    std::string shown;
    for (const std::string& p : c.params) {
      shown += "[" + p + "]";
    }
    EXPECT_EQ(result.found, c.found) << c.name << " in " << shown;
    EXPECT_EQ(result.value, c.value) << c.name << " in " << shown;
  }
}

TEST(FindSwitch, FoldsOnlyTheLettersAToZ) {
  // A byte outside ASCII never equals another one by case folding.
  ParamsScope scope({"-n\xC3\x84me", "x"});
  EXPECT_FALSE(FindSwitch("n\xC3\xA4me").found);
}

}  // namespace
}  // namespace wendlock::app
