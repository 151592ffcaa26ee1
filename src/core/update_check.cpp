// The update check: the once-a-day gate on Core().FUpdate, the request for the version file
// and the comparison of its version with ours.
#include "core/update_check.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <map>
#include <utility>

#include "core/event_log.h"
#include "core/globals.h"
#include "core/maker.h"
#include "platform/date_time.h"
#include "platform/decimal.h"
#include "platform/errors.h"

namespace wendlock::core {

namespace {

// Each part within the signed 32-bit range.
using Version = std::array<std::int32_t, 4>;

// The shortest text the pattern can match, "0.0.0.0". Every text it matches is ASCII up to
// its one closing newline sequence, so counting bytes here decides as counting characters.
constexpr std::size_t kMinVersionTextLength = 7;
constexpr const char* kVersionFilePath = "/version.ver";
constexpr const char* kUserAgentProduct = "WendlockTarn/";

// A text the version pattern matches as numbers: each group's digits (leading zeros allowed)
// within the signed 32-bit range, or nothing.
[[nodiscard]] std::optional<Version> ReadVersion(std::string_view text,
                                                 const platform::Regex& ver_rex) {
  const auto groups = ver_rex.MatchNamed(text);
  if (!groups) {
    return std::nullopt;
  }
  static constexpr std::array<const char*, 4> kGroupNames = {"VerA", "VerB", "VerC", "VerD"};
  Version version{};
  for (std::size_t i = 0; i < kGroupNames.size(); ++i) {
    const auto group = groups->find(kGroupNames.at(i));
    if (group == groups->end()) {
      return std::nullopt;
    }
    const std::optional<std::int32_t> number = platform::ParseDecimal<std::int32_t>(group->second);
    if (!number) {
      return std::nullopt;
    }
    version.at(i) = *number;
  }
  return version;
}

// Set only by tests; an empty base address means the real update host.
UpdateCheckSeams& Seams() {
  static UpdateCheckSeams seams;
  return seams;
}

[[nodiscard]] platform::HttpsRequest VersionFileRequest() {
  const UpdateCheckSeams& seams = Seams();
  platform::HttpsRequest request;
  const std::string base =
      seams.base_url.empty() ? std::string("https://") + kUpdateHost : seams.base_url;
  request.url = base + kVersionFilePath;
  request.headers = {"Accept: */*"};
  request.user_agent = std::string(kUserAgentProduct) + kVersionText;
  request.timeouts = seams.timeouts;
  request.max_redirects = 1;
  request.ca_file = seams.ca_file;
  return request;
}

// The body of whatever answer came, or nothing when the request failed in any way.
[[nodiscard]] std::optional<std::string> FetchVersionFile() {
  try {
    return platform::HttpsGet(VersionFileRequest()).body;
  } catch (const platform::EError&) {
    return std::nullopt;
  }
}

void ReportNotice(std::string_view notice) {
  const UpdateCheckSeams& seams = Seams();
  if (seams.log) {
    seams.log(notice);
    return;
  }
  LogLine(notice, false, false);
}

}  // namespace

std::optional<std::string> UpdateNotice(std::string_view body, const platform::Regex& ver_rex) {
  if (body.size() < kMinVersionTextLength || body == kVersionText) {
    return std::nullopt;
  }
  // Our own version goes through the same pattern and numbers as the offered one.
  const std::optional<Version> offered = ReadVersion(body, ver_rex);
  const std::optional<Version> own = ReadVersion(kVersionText, ver_rex);
  if (!offered || !own || *offered <= *own) {
    return std::nullopt;
  }
  std::string notice = "[Main] New version ";
  notice += body;
  notice += " is available, please contact developer for update request: ";
  notice += kContactEmail;
  return notice;
}

void CheckUpdate() {
  CoreGlobals& core = Core();
  const platform::DateTime now = platform::Now();
  const long long minutes_since = platform::AbsMillisecondsBetween(now, core.FUpdate) / 60000;
  if (minutes_since < kUpdateIntervalMinutes) {
    return;
  }
  // Moved before the request, so a failed one waits for the next day like a good one.
  core.FUpdate = now;

  const std::optional<std::string> body = FetchVersionFile();
  if (!body) {
    return;
  }
  assert(core.FVerRex && "InitVorn compiles the version pattern");
  if (!core.FVerRex) {
    return;
  }
  if (const std::optional<std::string> notice = UpdateNotice(*body, *core.FVerRex)) {
    ReportNotice(*notice);
  }
}

void SetUpdateSourceForTests(UpdateCheckSeams seams) { Seams() = std::move(seams); }

void ResetUpdateSourceForTests() { Seams() = UpdateCheckSeams{}; }

}  // namespace wendlock::core
