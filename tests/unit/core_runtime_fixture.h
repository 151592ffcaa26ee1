// Test helpers of the core runtime: standard output captured into a temporary file, and the
// core's log settings and application path pointed at a temporary directory and restored.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/event_log.h"
#include "core/globals.h"

namespace wendlock::core {

// Points file descriptor 1 at a temporary file until Stop(), which returns what was written.
// A file rather than a pipe, so a writer can never block on a full pipe.
class StdoutCapture final {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/wendlock-stdout-XXXXXX";
    FFile = ::mkstemp(name);
    ::unlink(name);
    FSaved = ::dup(STDOUT_FILENO);
    ::dup2(FFile, STDOUT_FILENO);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { Stop(); }

  // What was written so far, while the capture goes on (other threads may still write).
  [[nodiscard]] std::string Peek() const {
    std::fflush(stdout);
    std::string text(static_cast<std::size_t>(::lseek(FFile, 0, SEEK_END)), '\0');
    if (!text.empty() && ::pread(FFile, text.data(), text.size(), 0) < 0) {
      text.clear();
    }
    return text;
  }

  std::string Stop() {
    if (FSaved == -1) {
      return FText;
    }
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(FSaved, STDOUT_FILENO);
    ::close(FSaved);
    FSaved = -1;
    const off_t size = ::lseek(FFile, 0, SEEK_END);
    FText.resize(static_cast<std::size_t>(size));
    if (size > 0 && ::pread(FFile, FText.data(), FText.size(), 0) != size) {
      FText.clear();
    }
    ::close(FFile);
    return FText;
  }

 private:
  int FFile = -1;
  int FSaved = -1;
  std::string FText;
};

// A temporary application directory and fixed log settings: the pattern "'T'" stamps every
// line "[T] ", so whole lines can be compared byte for byte. Everything is restored after.
class CoreRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/wendlock-runtime-XXXXXX";
    FDirectory = ::mkdtemp(name);
    CoreGlobals& core = Core();
    FSavedAppPath = core.FAppPath;
    FSavedTime = core.FConfTime;
    FSavedLog = core.FConfLog;
    FSavedHTTPS = core.FConfHTTPS;
    FSavedError = core.FConfError;
    core.FAppPath = FDirectory + "/";
    core.FConfTime = "'T'";
    core.FConfLog = false;
    core.FConfHTTPS = false;
    core.FConfError = false;
  }

  void TearDown() override {
    CloseLog();
    CoreGlobals& core = Core();
    core.FAppPath = FSavedAppPath;
    core.FConfTime = FSavedTime;
    core.FConfLog = FSavedLog;
    core.FConfHTTPS = FSavedHTTPS;
    core.FConfError = FSavedError;
    std::filesystem::remove_all(FDirectory);
  }

  [[nodiscard]] std::string LogPath() const { return FDirectory + "/" + kLogFileName; }

  [[nodiscard]] std::string ReadLogFile() const {
    std::ifstream file(LogPath(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  std::string FDirectory;

 private:
  std::string FSavedAppPath;
  std::string FSavedTime;
  bool FSavedLog = false;
  bool FSavedHTTPS = false;
  bool FSavedError = false;
};

}  // namespace wendlock::core
