/*
 * Formats the gateway's console dumps and holds the text helpers the gateway shares. Header lists
 * become one "name: value" line each, with the values of secret headers masked through
 * redactSecret. Bodies go through truncateUtf8ForLog, which cuts at a whole UTF-8 character, falls
 * back to a hex preview when the bytes are not UTF-8, and caps the printed text at kPrintedChars
 * UTF-16 units. logRequestPayloadSummary parses the client body and prints a summary of it,
 * turning any std::exception into an "unavailable" line.
 */
#include "core/vex_mora/local_proxy/gateway_diagnostics.h"

#include <QString>
#include <QStringDecoder>

#include <boost/json.hpp>

#include <exception>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"
#include "core/vex_mora/local_proxy/local_proxy_config.h"

namespace vexmora::local_proxy {
namespace {

// kPreviewBytes caps how many body bytes are decoded for a preview, kPrintedChars caps the UTF-16
// units printed, and kHexBytes caps the leading bytes shown in hex for a body that is not UTF-8.
constexpr qsizetype kPreviewBytes = 65536;
constexpr qsizetype kPrintedChars = 20000;
constexpr qsizetype kHexBytes = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "Bearer", white space, and a non-empty rest (the word in any letter case).
std::optional<std::string> bearerRest(std::string_view value) {
  // At least seven bytes are needed so that value[6], the byte right after the scheme word, exists
  // and is white space: "Bearer" alone or "Bearerabc" gives nothing.
  if (value.size() < 7 || !startsWithIgnoringCase(value, "bearer") || !isBlank(value[6])) return std::nullopt;
  auto rest = trimmed(value.substr(6));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Matches lower-case names only, so callers lowercase the name first.
bool isSecretHeader(std::string_view lowerName) {
  return lowerName == "authorization" || lowerName == "x-api-key" || lowerName == "api-key" ||
         lowerName == "cookie" || lowerName == "set-cookie" || lowerName == "proxy-authorization";
}

// Lines are joined without a trailing newline, so an empty list gives "". For upstream the host,
// connection and content-length headers are left out of the listing.
std::string headerLines(const HttpHeaderList& headers, bool forUpstream) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : headers) {
    const auto key = lowerAscii(name);
    if (forUpstream && (key == "host" || key == "connection" || key == "content-length")) continue;
    if (!first) out += '\n';
    first = false;
    out += name + ": " + redactHeaderValue(key, value);
  }
  return out;
}

// A missing or non-string value counts as zero characters.
qsizetype jsonTextLength(const boost::json::value* v) {
  if (!v || !v->is_string()) return 0;
  return utf16Length(std::string_view(v->as_string()));
}

// Lower-case hex of at most the first 64 bytes, separated by blanks; bytes 0x0A 0xFF give "0a ff".
std::string hexPreview(const QByteArray& bytes) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  const auto n = std::min<qsizetype>(bytes.size(), kHexBytes);
  for (qsizetype i = 0; i < n; ++i) {
    if (i) out += ' ';
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Drops an incomplete UTF-8 character at the end of a cut slice.
qsizetype completeUtf8Prefix(const QByteArray& bytes, qsizetype cut) {
  qsizetype start = cut;
  int back = 0;
  while (start > 0 && back < 4 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  // When every byte before the cut is a continuation byte, there is no lead byte to check, so the
  // cut stands.
  if (start == 0) return cut;
  const auto lead = static_cast<unsigned char>(bytes[start - 1]);
  int need = 1;
  if (lead >= 0xF0) need = 4;
  else if (lead >= 0xE0) need = 3;
  else if (lead >= 0xC0) need = 2;
  else return cut;
  return (back + 1 < need) ? start - 1 : cut;
}

}  // namespace

std::string trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Counting through QString makes the result match the lengths truncateStringForLog uses; a
// character outside the Basic Multilingual Plane counts as 2.
qsizetype utf16Length(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).size();
}

std::string decodeUtf8Lenient(const QByteArray& bytes) { return QString::fromUtf8(bytes).toStdString(); }

bool isValidUtf8(const QByteArray& bytes) {
  // The whole array is decoded in one stateless call, so a sequence cut off at the end also counts
  // as an error.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  return !decoder.hasError();
}

std::string redactSecret(std::string_view value) {
  const auto t = trimmed(value);
  // Values of eight bytes or fewer after trimming always become "****", whatever their scheme.
  if (t.size() <= 8) return "****";
  // The scheme word is written as "Bearer" whatever its letter case was, and only the token after
  // it is masked.
  if (auto rest = bearerRest(t)) return "Bearer " + maskGatewaySecret(*rest);
  return maskGatewaySecret(t);
}

std::string redactHeaderValue(std::string_view name, std::string_view value) {
  if (isSecretHeader(lowerAscii(name))) return redactSecret(value);
  return std::string(value);
}

// Counts and cuts in UTF-16 units: a 25000-unit text keeps its first 20000 units and gets
// "…(chars=25000)" appended.
std::string truncateStringForLog(const std::string& text) {
  const QString q = QString::fromStdString(text);
  if (q.size() <= kPrintedChars) return text;
  return q.left(kPrintedChars).toStdString() + "…(chars=" + std::to_string(q.size()) + ")";
}

std::string truncateUtf8ForLog(const QByteArray& bytes) {
  if (bytes.isEmpty()) return "<empty>";
  const bool cut = bytes.size() > kPreviewBytes;
  // Cutting at a whole character keeps a character split at byte 65536 from making valid UTF-8
  // look invalid and fall into the hex dump.
  const QByteArray slice = cut ? bytes.left(completeUtf8Prefix(bytes, kPreviewBytes)) : bytes;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(slice);
  // The hex preview and totalBytes describe the full body, not the cut slice.
  if (decoder.hasError())
    return "<non-utf8 preview hex=" + hexPreview(bytes) + "… totalBytes=" + std::to_string(bytes.size()) + ">";
  // The character cap still applies to the decoded slice, and the byte note is appended only when
  // the body was cut.
  auto out = truncateStringForLog(text.toStdString());
  if (cut) out += "…(bytes=" + std::to_string(bytes.size()) + ", previewMax=" + std::to_string(kPreviewBytes) + ")";
  return out;
}

void logIncomingRequestHeaders(const HttpHeaderList& headers) {
  // diag() puts a blank after the tag; the header lines follow on their own lines.
  diag("LocalProxyServer][REQ_HDR", "\n" + headerLines(headers, false));
}

void logIncomingRequestBody(const QByteArray& body) {
  diag("LocalProxyServer][REQ_BODY", truncateUtf8ForLog(body));
}

void logForwardedRequestToUpstream(const QByteArray& outgoingBody, const HttpHeaderList& clientHeaders,
                                   std::string_view method, std::string_view url) {
  diag("LocalProxyServer][UPSTREAM_REQ", std::string(method) + " " + std::string(url));
  auto lines = headerLines(clientHeaders, true);
  if (!lines.empty()) lines += '\n';
  // The client's own Authorization header, if any, is already listed masked above; this fixed line
  // stands for the key the proxy applies and never prints its value.
  lines += "Authorization: Bearer **** (upstream key applied by proxy)";
  diag("LocalProxyServer][UPSTREAM_REQ_HDR", "\n" + lines);
  diag("LocalProxyServer][UPSTREAM_REQ_BODY", truncateUtf8ForLog(outgoingBody));
}

void logUpstreamResponseHeaders(int status, const HttpHeaderList& headers) {
  diag("LocalProxyServer][UPSTREAM_RES_HDR", "HTTP " + std::to_string(status));
  // Header lines go under the plain server tag, after the status line.
  if (!headers.empty()) diag(kServerTag, headerLines(headers, false));
}

void logProxyResponseLine(int status, std::string_view label) {
  // Requests to the status endpoint print nothing.
  if (label.find("/_proxy/status") != std::string_view::npos) return;
  diag("LocalProxyServer][RES", std::string(label) + " HTTP " + std::to_string(status));
}

void logStreamedClientResponse(std::string_view path, int status, qint64 totalBytes, bool truncated) {
  std::string line = std::string(path) + " HTTP " + std::to_string(status);
  if (truncated) line += " (response body logging disabled, totalBytes=" + std::to_string(totalBytes) + ")";
  diag("LocalProxyServer][RES", line);
}

void logRequestPayloadSummary(bool converted, const QByteArray& outgoingBody, const QByteArray& clientBody,
                              std::string_view requestPath) {
  // An empty client body prints nothing at all.
  if (clientBody.isEmpty()) return;
  try {
    auto parseObject = [](const QByteArray& bytes) {
      bool ok = false;
      auto v = json::parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), &ok);
      // Thrown so that the catch below prints "unavailable: body is not a JSON object" in place of
      // a summary.
      if (!ok || !v.is_object()) throw std::runtime_error("body is not a JSON object");
      return v.as_object();
    };
    const auto client = parseObject(clientBody);
    // Only a converted request on "/v1/messages" also parses the outgoing body; every other
    // request gets the generic summary of the client body alone.
    if (converted && requestPath == "/v1/messages") {
      const auto outgoing = parseObject(outgoingBody);
      diag("LocalProxyServer][REQ_SUMMARY][anthropic->openai",
           truncateStringForLog(json::write(summarizeAnthropicToOpenAiConversion(client, outgoing))));
    } else {
      diag("LocalProxyServer][REQ_SUMMARY", truncateStringForLog(json::write(summarizeGenericRequestPayload(client))));
    }
  } catch (const std::exception& e) {
    diag("LocalProxyServer][REQ_SUMMARY", std::string("unavailable: ") + e.what());
  }
}

// Missing model, stream or max_tokens fields appear as null. When there is no messages array, the
// result holds only those fields and body_bytes, with no totals. Messages and parts that are not
// objects are skipped but keep their positions in the index numbering; a message whose content is
// neither a string nor an array gets only its index and role.
boost::json::object summarizeGenericRequestPayload(const boost::json::object& body) {
  auto copy = [&](const char* key) {
    const auto* v = body.if_contains(key);
    return v ? *v : boost::json::value(nullptr);
  };
  boost::json::object out;
  out["model"] = copy("model");
  out["stream"] = copy("stream");
  out["max_tokens"] = copy("max_tokens");
  // Measures the body as re-serialized here, which can differ from the client's raw byte count.
  out["body_bytes"] = static_cast<std::int64_t>(json::write(body).size());
  const auto* messages = body.if_contains("messages");
  if (!messages || !messages->is_array()) return out;
  qsizetype textChars = 0, imageCount = 0, imageUrlChars = 0;
  boost::json::array summaries;
  const auto& list = messages->as_array();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    const auto& m = list[i].as_object();
    boost::json::object s;
    s["index"] = static_cast<std::int64_t>(i);
    const auto* role = m.if_contains("role");
    s["role"] = role ? *role : boost::json::value(nullptr);
    const auto* content = m.if_contains("content");
    if (content && content->is_string()) {
      const auto n = jsonTextLength(content);
      s["content_type"] = "string";
      s["chars"] = static_cast<std::int64_t>(n);
      textChars += n;
    } else if (content && content->is_array()) {
      const auto& parts = content->as_array();
      qsizetype mText = 0, mImages = 0, mUrlChars = 0;
      boost::json::array partSummaries;
      for (size_t j = 0; j < parts.size(); ++j) {
        if (!parts[j].is_object()) continue;
        const auto& p = parts[j].as_object();
        boost::json::object ps;
        ps["index"] = static_cast<std::int64_t>(j);
        const auto* type = p.if_contains("type");
        // A non-string type is written as JSON text, and a missing one becomes "unknown".
        const std::string typeText = type ? (type->is_string() ? std::string(type->as_string()) : json::write(*type))
                                          : std::string("unknown");
        ps["type"] = typeText;
        if (typeText == "text") {
          const auto n = jsonTextLength(p.if_contains("text"));
          ps["chars"] = static_cast<std::int64_t>(n);
          mText += n;
        } else if (typeText == "image_url") {
          const boost::json::value* url = nullptr;
          if (const auto* iu = p.if_contains("image_url"); iu && iu->is_object()) url = iu->as_object().if_contains("url");
          const auto n = jsonTextLength(url);
          ps["url_chars"] = static_cast<std::int64_t>(n);
          std::string prefix;
          // Keeps the first 32 UTF-16 units of the url, enough to show its scheme or data prefix
          // without its payload.
          if (url && url->is_string()) prefix = QString::fromUtf8(url->as_string().data(), url->as_string().size()).left(32).toStdString();
          ps["url_prefix"] = prefix;
          ++mImages;
          mUrlChars += n;
        }
        partSummaries.push_back(std::move(ps));
      }
      s["content_type"] = "blocks";
      // Counts every part, including the non-object parts that were skipped above.
      s["part_count"] = static_cast<std::int64_t>(parts.size());
      s["text_chars"] = static_cast<std::int64_t>(mText);
      s["image_count"] = static_cast<std::int64_t>(mImages);
      s["image_url_chars"] = static_cast<std::int64_t>(mUrlChars);
      s["parts"] = std::move(partSummaries);
      textChars += mText;
      imageCount += mImages;
      imageUrlChars += mUrlChars;
    }
    summaries.push_back(std::move(s));
  }
  out["messages"] = std::move(summaries);
  out["text_chars"] = static_cast<std::int64_t>(textChars);
  out["image_count"] = static_cast<std::int64_t>(imageCount);
  out["image_url_chars"] = static_cast<std::int64_t>(imageUrlChars);
  return out;
}

}  // namespace vexmora::local_proxy
