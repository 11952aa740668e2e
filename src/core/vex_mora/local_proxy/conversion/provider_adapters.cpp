/*
 * Chooses the header set for an upstream route and builds the absolute upstream URL. forRoute
 * returns one of two stateless, function-local singletons: the native Anthropic adapter when the
 * upstream protocol is Anthropic and the route is native, otherwise the Bearer-token adapter.
 * buildTargetUrl joins base URL and request path with a small URI splitter. It removes a base path
 * that the request path repeats and a redundant leading /v1, then validates the result with
 * isAbsoluteUrl.
 */
#include "core/vex_mora/local_proxy/conversion/provider_adapters.h"

#include "core/vex_mora/local_proxy/conversion/json_support.h"

namespace vexmora::local_proxy {

using detail::toLowerAscii;

namespace {

// This is a substring test, so any base URL containing the domain text counts as native.
bool isNativeAnthropic(std::string_view provider, std::string_view baseUrl) {
  return toLowerAscii(provider) == "claude" && toLowerAscii(baseUrl).find(kAnthropicDomain) != std::string::npos;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the scheme (without ':'), 0 when the text starts with none.
std::size_t schemeLength(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return 0;
  std::size_t i = 1;
  while (i < url.size() && (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  // If the run of scheme characters is not followed by ':', the text has no scheme, as for
  // "host/path".
  return i < url.size() && url[i] == ':' ? i : 0;
}

struct UriComponents {
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view authority;
  std::string_view path;
};

UriComponents splitUri(std::string_view url) {
  UriComponents parts;
  std::size_t s = schemeLength(url);
  std::string_view rest = url;
  if (s > 0) {
    parts.scheme = url.substr(0, s);
    rest = url.substr(s + 1);
  }
  // An authority exists only after "//" and ends at the first '/', '?' or '#'. When there is none
  // of these, the path is empty.
  if (rest.substr(0, 2) == "//") {
    parts.hasAuthority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  return parts;
}

bool isAbsoluteUrl(std::string_view url) {
  // Spaces, control characters and DEL make the URL invalid before it is split.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  UriComponents parts = splitUri(url);
  if (parts.scheme.empty()) return false;
  std::string scheme = toLowerAscii(parts.scheme);
  // Any scheme other than http or https counts as absolute, with no host check.
  if (scheme != "http" && scheme != "https") return true;
  if (!parts.hasAuthority) return false;
  // User info up to the last '@' is skipped before the host is examined.
  std::string_view host = parts.authority.substr(parts.authority.rfind('@') == std::string_view::npos
                                                     ? 0
                                                     : parts.authority.rfind('@') + 1);
  std::size_t colon = host.rfind(':');
  // A colon after the last ']' starts a port, so the colons inside "[::1]" are not taken for one.
  // Every port character must be a digit: "h:8080" leaves host "h", while "h:x" fails.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    for (char c : host.substr(colon + 1))
      if (!isDigit(c)) return false;
    host = host.substr(0, colon);
  }
  return !host.empty();
}

// A slash, "v" and digits other than exactly "1", ending at a slash or at the end.
bool hasOtherVersionSegment(std::string_view basePath) {
  // "/api/v4" is true. "/v1", "/video" (no digits) and "/v10x" (a digit run not ending at a slash)
  // are all skipped.
  for (std::size_t i = basePath.find("/v"); i != std::string_view::npos; i = basePath.find("/v", i + 1)) {
    std::size_t j = i + 2;
    while (j < basePath.size() && isDigit(basePath[j])) ++j;
    if (j == i + 2) continue;
    if (j < basePath.size() && basePath[j] != '/') continue;
    if (basePath.substr(i + 2, j - i - 2) == "1") continue;
    return true;
  }
  return false;
}

}  // namespace

const ProviderAdapter& ProviderAdapter::forRoute(std::string_view provider, std::string_view baseUrl,
                                                 ApiProtocol upstreamProtocol) {
  // The native adapter needs both the Anthropic upstream protocol and a native route; everything
  // else gets Bearer auth.
  if (upstreamProtocol == ApiProtocol::anthropic && isNativeAnthropic(provider, baseUrl))
    return ClaudeNativeAdapter::instance();
  return UnifiedOpenAIAdapter::instance();
}

void UnifiedOpenAIAdapter::applyAuthHeaders(const HeaderSetter& set, std::string_view apiKey,
                                            const HeaderLookup&) const {
  set("Authorization", "Bearer " + std::string(apiKey));
}

const UnifiedOpenAIAdapter& UnifiedOpenAIAdapter::instance() {
  // A function-local static is initialized once, so the returned reference stays valid for the
  // program's lifetime.
  static const UnifiedOpenAIAdapter adapter;
  return adapter;
}

void ClaudeNativeAdapter::applyAuthHeaders(const HeaderSetter& set, std::string_view apiKey,
                                           const HeaderLookup& inbound) const {
  set("x-api-key", apiKey);
  // An empty lookup function is allowed; it leaves both headers at their defaults.
  std::optional<std::string> version = inbound ? inbound("anthropic-version") : std::nullopt;
  set("anthropic-version", version ? std::string_view(*version) : std::string_view("2023-06-01"));
  std::optional<std::string> beta = inbound ? inbound("anthropic-beta") : std::nullopt;
  // An empty beta value is not forwarded.
  if (beta && !beta->empty()) set("anthropic-beta", *beta);
  set("content-type", "application/json");
}

const ClaudeNativeAdapter& ClaudeNativeAdapter::instance() {
  static const ClaudeNativeAdapter adapter;
  return adapter;
}

std::string buildTargetUrl(std::string_view baseUrl, std::string_view requestPath) {
  std::string_view base = baseUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string path(requestPath);
  // The request path always gets a leading slash.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  std::string_view basePath = splitUri(base).path;
  // A base path of "" or "/" has nothing to deduplicate.
  if (basePath.size() > 1) {
    while (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);
    if (!basePath.empty()) {
      const std::string prefix = std::string(basePath) + "/";
      while (path == basePath || path.compare(0, prefix.size(), prefix) == 0) {
        path = path == basePath ? std::string("/") : path.substr(basePath.size());
        if (path.empty()) path = "/";
      }
      if (hasOtherVersionSegment(basePath) && toLowerAscii(path).compare(0, 4, "/v1/") == 0) {
        path.erase(0, 3);
        if (path.empty()) path = "/";
      }
    }
  }
  std::string url = std::string(base) + path;
  // Validation runs on the joined URL, and the exception carries it in full.
  if (!isAbsoluteUrl(url)) throw InvalidTargetUrl(url);
  return url;
}

}  // namespace vexmora::local_proxy
