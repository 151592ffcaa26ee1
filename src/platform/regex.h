// A compiled PCRE2 pattern shared by threads: compiled once, with match data made per call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendlock::platform {

class Regex final {
 public:
  struct Options {
    bool caseless = false;
    bool dot_all = false;
  };

  // Compiles `pattern` in UTF mode with the newline convention ANY. Throws EError when the
  // pattern does not compile.
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches `subject`. Any thread.
  [[nodiscard]] bool Matches(std::string_view subject) const;

  // The named groups of the first match, or empty when there is none. Any thread.
  [[nodiscard]] std::optional<std::map<std::string, std::string>> MatchNamed(
      std::string_view subject) const;

 private:
  struct Code;
  std::unique_ptr<Code> FCode;
};

}  // namespace wendlock::platform
