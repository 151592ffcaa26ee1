// An ordered list of message header lines ("Name: value"), as an HTTP message carries them:
// caseless lookup of the first line of a name, replacement in place, removal and rendering,
// with bounds on the number of lines and their total size. Pure; touches no descriptor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendlock::platform {

// One list belongs to one message and the thread that handles it.
class HeaderList final {
 public:
  // Bounds of a received header block: enough for any real browser or server, small enough
  // that a client cannot make a connection thread hold much memory.
  static constexpr std::size_t kDefaultMaxLines = 256;
  static constexpr std::size_t kDefaultMaxBytes = 65536;

  enum class AddResult {
    kAdded,
    // Not a header line: no ":", a name that is not an HTTP token (a blank before the colon
    // included), a NUL or CR in the line, or a continuation line with nothing to continue.
    kMalformed,
    kTooManyLines,
    kTooLarge,
  };

  HeaderList() = default;
  HeaderList(std::size_t max_lines, std::size_t max_bytes)
      : FMaxLines(max_lines), FMaxBytes(max_bytes) {}

  // Adds one received line, without its CR LF. A line that begins with a blank or a tab
  // continues the previous line (obsolete line folding): it is joined to it with one blank,
  // so every stored line is a whole header. Each line counts its bytes and two for its CR LF
  // against the size bound; a refused line leaves the list as it was.
  [[nodiscard]] AddResult AddLine(std::string_view line);

  // The value of the first line named `name` (letter case ignored), with blanks and tabs
  // trimmed from both ends; nullopt when there is no such line. The view lives until the
  // list next changes.
  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;
  // Find, or the empty text when there is no such line.
  [[nodiscard]] std::string Value(std::string_view name) const;
  // Every value of the lines named `name`, in order, each trimmed.
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Find(name).has_value(); }

  // Makes `value` the one value of `name`: the first line of that name becomes
  // name + ": " + value in place and any later lines of the name go, so no second value can
  // contradict it; without such a line, one is appended at the end. Not bounded: the caller
  // sets only values of its own.
  void Set(std::string_view name, std::string_view value);
  // Removes every line named `name`. The bounds keep counting what AddLine took in.
  void Remove(std::string_view name);
  // Empties the list and its counts, for the next message.
  void Clear();

  [[nodiscard]] std::size_t Count() const { return FLines.size(); }
  [[nodiscard]] const std::vector<std::string>& Lines() const { return FLines; }
  // Every line followed by CR LF, in order; no empty line at the end.
  [[nodiscard]] std::string Render() const;

 private:
  std::vector<std::string> FLines;
  std::size_t FBytes = 0;
  std::size_t FMaxLines = kDefaultMaxLines;
  std::size_t FMaxBytes = kDefaultMaxBytes;
};

}  // namespace wendlock::platform
