// A test fixture for the app's item lists and the core's settings: every test starts with the
// default configuration, empty lists and a fresh temporary directory as the application path,
// and can capture the log lines an action prints.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/administration.h"
#include "app/app_globals.h"
#include "app/layer_links.h"
#include "core/globals.h"

namespace wendlock::app {

class CoreItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLayers();
    ResetCore();
    std::string pattern = (std::filesystem::temp_directory_path() / "wendlock-items-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
    FSavedAppPath = core::Core().FAppPath;
    core::Core().FAppPath = FDir + "/";
  }

  void TearDown() override {
    ResetCore();
    core::Core().FAppPath = FSavedAppPath;
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }

  // Runs `action` with standard output captured and returns the texts of the lines it logged,
  // each without its time stamp.
  template <typename Action>
  std::vector<std::string> Logged(Action&& action) {
    ::testing::internal::CaptureStdout();
    action();
    return StripStamps(::testing::internal::GetCapturedStdout());
  }

  // The one line `action` logged, or a note of how many there were.
  template <typename Action>
  std::string LoggedLine(Action&& action) {
    const std::vector<std::string> lines = Logged(action);
    if (lines.size() != 1) {
      return "<" + std::to_string(lines.size()) + " lines>";
    }
    return lines.front();
  }

  // New items with every optional text empty, so each takes its kind's defaults.
  static std::int32_t AddProxy(const std::string& name, const std::string& host = "0.0.0.0",
                               const std::string& port = "1080") {
    return NewProxyServer(name, host, port, "", "", "", "", "", "", "", "", "", "", "");
  }
  static std::int32_t AddMapper(const std::string& name, const std::string& host = "0.0.0.0",
                                const std::string& port = "2222",
                                const std::string& rem_host = "10.0.0.5",
                                const std::string& rem_port = "22") {
    return NewPortMapper(name, host, port, rem_host, rem_port, "", "", "", "", "", "", "", "");
  }
  static std::int32_t AddDomain(const std::string& name) {
    return NewDomainResolver(name, "", "", "");
  }
  static std::int32_t AddAccess(const std::string& name, const std::string& own_host = "0.0.0.0",
                                const std::string& own_port = "0",
                                const std::string& rem_host = "0.0.0.0",
                                const std::string& rem_port = "0", const std::string& allow = "") {
    return NewAccessRestriction(name, own_host, own_port, rem_host, rem_port, "", allow);
  }

  [[nodiscard]] std::string SettingsPath() const { return FDir + "/Wendlock.ini"; }

  static void ResetCore() {
    const core::CoreGlobals defaults;
    core::CoreGlobals& core = core::Core();
    AppGlobals& app = App();
    core.FConfTime = defaults.FConfTime;
    core.FConfLog = defaults.FConfLog;
    core.FConfError = defaults.FConfError;
    core.FConfHTTPS = defaults.FConfHTTPS;
    core.FConfUpdate = defaults.FConfUpdate;
    core.FConfStats = defaults.FConfStats;
    core.FConfDNS = defaults.FConfDNS;
    core.FConfDNSInt = defaults.FConfDNSInt;
    app.FItemsStarted = false;
    app.FProxyList.clear();
    app.FMapperList.clear();
    app.FDomainList.clear();
    app.FAccessList.clear();
  }

  static std::vector<std::string> StripStamps(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) {
        end = output.size();
      }
      std::string line = output.substr(start, end - start);
      const std::size_t stamp_end = line.find("] ");
      if (line.starts_with("[") && stamp_end != std::string::npos) {
        line.erase(0, stamp_end + 2);
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  std::string FDir;

 private:
  std::string FSavedAppPath;
};

}  // namespace wendlock::app
