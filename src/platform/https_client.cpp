// The HTTPS GET of https_client.h on libcurl's easy interface: option set-up, bounded body and
// header collection, and libcurl's result codes turned into the error hierarchy.
#include "platform/https_client.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/errors.h"

namespace wendlock::platform {

namespace {

// Response heads of the first request and of one redirect together stay far below this.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct CurlEasyDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// libcurl's global set-up runs once per process; since 7.84 it is thread-safe, and call_once
// keeps it to one run even when two threads send their first request together.
void EnsureCurlInitialised() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw EError(std::string("HTTPS client set-up failed: ") + curl_easy_strerror(result));
  }
}

// An option the build does not support must fail the request: silently losing, say, the
// redirect protocol limit would weaken the client.
template <typename T>
void SetOption(CURL* curl, CURLoption option, T value) {
  const CURLcode result = curl_easy_setopt(curl, option, value);
  if (result != CURLE_OK) {
    throw EError(std::string("HTTPS client option refused: ") + curl_easy_strerror(result));
  }
}

struct Sink {
  std::string body;
  std::size_t max_body_bytes = 0;
  std::size_t header_bytes = 0;
};

// Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (bytes > sink->max_body_bytes - sink->body.size()) {
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

std::size_t CountHeader(char*, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (bytes > kMaxHeaderBytes - sink->header_bytes) {
    return 0;
  }
  sink->header_bytes += bytes;
  return bytes;
}

[[nodiscard]] bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

[[nodiscard]] bool IsProtocolFailure(CURLcode code) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void ThrowTransferFailure(CURLcode code, const char* detail) {
  std::string message = "HTTPS request failed: ";
  message += (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw ETimeout(message);
  }
  if (IsTlsFailure(code)) {
    throw ETlsError(message);
  }
  if (IsProtocolFailure(code)) {
    throw EProtocolError(message);
  }
  throw ESocketError(message);
}

[[nodiscard]] long WholeSecondsRoundedUp(std::chrono::milliseconds duration) {
  const auto seconds = (duration.count() + 999) / 1000;
  return seconds < 1 ? 1L : static_cast<long>(seconds);
}

void SetTimeouts(CURL* curl, const HttpsTimeouts& timeouts, long max_redirects) {
  SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  SetOption(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  SetOption(curl, CURLOPT_LOW_SPEED_TIME, WholeSecondsRoundedUp(timeouts.response));
  const std::int64_t per_request_ms =
      timeouts.connect.count() + timeouts.send.count() + timeouts.response.count();
  SetOption(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(per_request_ms * (1 + max_redirects)));
}

}  // namespace

HttpsResponse HttpsGet(const HttpsRequest& request) {
  EnsureCurlInitialised();
  const long max_redirects = request.max_redirects < 0 ? 0L : request.max_redirects;

  // Declared before the handle: libcurl may use all of these until the handle is gone.
  Sink sink;
  sink.max_body_bytes = request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  CurlList headers;
  for (const std::string& line : request.headers) {
    // Appending returns the list's head, which is new only for the first line.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) {
      throw EError("HTTPS client set-up failed: header list");
    }
    if (head != headers.get()) {
      headers.reset(head);
    }
  }

  CurlEasy curl(curl_easy_init());
  if (!curl) {
    throw EError("HTTPS client set-up failed: no handle");
  }
  CURL* handle = curl.get();

  SetOption(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(error_text));
  SetOption(handle, CURLOPT_URL, request.url.c_str());
  SetOption(handle, CURLOPT_PROTOCOLS_STR, "https");
  SetOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  SetOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(handle, CURLOPT_MAXREDIRS, max_redirects);
  SetOption(handle, CURLOPT_HTTPGET, 1L);
  SetOption(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
  SetOption(handle, CURLOPT_HTTPHEADER, headers.get());
  // An empty proxy text switches off the proxy variables of the environment.
  SetOption(handle, CURLOPT_PROXY, "");
  SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    SetOption(handle, CURLOPT_CAINFO, request.ca_file.c_str());
    // Trust exactly the given authorities, not those of a built-in directory as well.
    SetOption(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // The caller may be the main thread with its own signal handlers; libcurl must not touch
  // signals (its threaded resolver needs no alarm).
  SetOption(handle, CURLOPT_NOSIGNAL, 1L);
  SetTimeouts(handle, request.timeouts, max_redirects);
  SetOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  SetOption(handle, CURLOPT_WRITEFUNCTION, &CollectBody);
  SetOption(handle, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  SetOption(handle, CURLOPT_HEADERFUNCTION, &CountHeader);
  SetOption(handle, CURLOPT_HEADERDATA, static_cast<void*>(&sink));
  // No CURLOPT_COOKIEFILE: the cookie engine stays off, so nothing is kept or sent.

  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    ThrowTransferFailure(result, error_text);
  }
  HttpsResponse response;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    response.status = 0;
  }
  response.body = std::move(sink.body);
  return response;
}

}  // namespace wendlock::platform
