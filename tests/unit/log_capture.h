// The log lines the items write to standard output, captured while a test runs, so a test can
// wait for a line instead of sleeping.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core_runtime_fixture.h"
#include "net_test_support.h"

namespace wendlock::test {

// Any thread may write lines meanwhile; the test thread reads them.
class LogCapture final {
 public:
  // The lines so far, each without its time stamp.
  [[nodiscard]] std::vector<std::string> Lines() const {
    const std::string text = FCapture.Peek();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string line = text.substr(start, end - start);
      const std::size_t stamp_end = line.find("] ");
      if (line.starts_with("[") && stamp_end != std::string::npos) {
        line.erase(0, stamp_end + 2);
      }
      lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }
  [[nodiscard]] bool Contains(const std::string& line) const {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  [[nodiscard]] bool WaitFor(const std::string& line) const {
    return Eventually([&] { return Contains(line); });
  }
  // Gives standard output back and returns everything written meanwhile.
  std::string Stop() { return FCapture.Stop(); }

 private:
  core::StdoutCapture FCapture;
};

}  // namespace wendlock::test
