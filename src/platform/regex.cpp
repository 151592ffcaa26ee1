// PCRE2 patterns compiled once in UTF mode with the newline convention ANY; every match makes
// its own match data, so any number of threads may share one compiled pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <array>
#include <cstdint>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

struct CompileContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

PCRE2_SPTR Subject(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

std::string ErrorText(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) {
    return "PCRE2 error " + std::to_string(code);
  }
  return std::string(buffer.begin(), buffer.begin() + length);
}

}  // namespace

struct Regex::Code {
  pcre2_code* FPattern = nullptr;

  Code() = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() { pcre2_code_free(FPattern); }

  // Runs one match on match data of its own. Null for no match, and for a subject that is
  // not valid UTF-8 (it cannot be any of the texts the patterns describe).
  [[nodiscard]] MatchData Match(std::string_view subject) const {
    MatchData data(pcre2_match_data_create_from_pattern(FPattern, nullptr));
    if (!data) {
      throw EError("Out of memory for a regular expression match");
    }
    const int result =
        pcre2_match(FPattern, Subject(subject), subject.size(), 0, 0, data.get(), nullptr);
    if (result < 0) {
      return nullptr;
    }
    return data;
  }
};

Regex::Regex(std::string_view pattern, Options options) : FCode(std::make_unique<Code>()) {
  std::unique_ptr<pcre2_compile_context, CompileContextFree> context(
      pcre2_compile_context_create(nullptr));
  if (!context) {
    throw EError("Out of memory for a regular expression");
  }
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANY);
  std::uint32_t flags = PCRE2_UTF;
  if (options.caseless) {
    flags |= PCRE2_CASELESS;
  }
  if (options.dot_all) {
    flags |= PCRE2_DOTALL;
  }
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  FCode->FPattern = pcre2_compile(Subject(pattern), pattern.size(), flags, &error_code,
                                  &error_offset, context.get());
  if (FCode->FPattern == nullptr) {
    throw EError("Invalid regular expression at offset " + std::to_string(error_offset) + ": " +
                 ErrorText(error_code));
  }
}

Regex::~Regex() = default;

bool Regex::Matches(std::string_view subject) const { return FCode->Match(subject) != nullptr; }

std::optional<std::map<std::string, std::string>> Regex::MatchNamed(
    std::string_view subject) const {
  const MatchData data = FCode->Match(subject);
  if (!data) {
    return std::nullopt;
  }
  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(FCode->FPattern, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(FCode->FPattern, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(FCode->FPattern, PCRE2_INFO_NAMETABLE, &table);

  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pair_count = pcre2_get_ovector_count(data.get());
  std::map<std::string, std::string> groups;
  for (std::uint32_t i = 0; i < name_count; ++i) {
    // Each entry: the group number in two bytes, big-endian, then the zero-terminated name.
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const std::uint32_t number = (static_cast<std::uint32_t>(entry[0]) << 8) | entry[1];
    const std::string name(reinterpret_cast<const char*>(entry + 2));
    std::string value;
    if (number < pair_count) {
      const PCRE2_SIZE start = offsets[2 * number];
      const PCRE2_SIZE end = offsets[2 * number + 1];
      if (start != PCRE2_UNSET && end >= start) {
        value = std::string(subject.substr(start, end - start));
      }
    }
    groups.emplace(name, std::move(value));
  }
  return groups;
}

}  // namespace wendlock::platform
