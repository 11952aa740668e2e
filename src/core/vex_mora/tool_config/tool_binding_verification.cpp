/*
 * Decides whether a tool's configuration on disk, as detected, points at the expected endpoint and
 * holds the user's current key. verifyVexMoraToolBindingOnDisk trims its inputs and returns the
 * all-false value when the key or the detected endpoint is blank. Otherwise it fills the two flags
 * from endpointsMatchVexMoraTarget and keySuffixMatches. The helpers normalise hosts, ports, paths
 * and masked suffixes so that equivalent spellings compare equal.
 */
#include "core/vex_mora/tool_config/tool_binding_verification.h"

#include <QString>
#include <QUrl>

#include "core/vex_mora/tool_config/tool_detection_rules.h"

namespace vexmora::tool_config {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString withoutTrailingSlashes(QString text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

QString normalizedPath(const QUrl& url) {
  QString path = url.path();
  if (path.isEmpty()) path = QStringLiteral("/");
  path = withoutTrailingSlashes(path);
  // "/api/v1" is stripped before "/v1", and both after trailing slashes: "/api/v1/" becomes "" and
  // then "/", while "/x/v1" becomes "/x".
  if (path.endsWith(QLatin1String("/api/v1"))) path.chop(7);
  if (path.endsWith(QLatin1String("/v1"))) path.chop(3);
  return path.isEmpty() ? QStringLiteral("/") : path;
}

int effectivePort(const QUrl& url) {
  if (url.port() >= 0) return url.port();
  return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

bool onServiceDomain(const QString& lower) {
  return lower.contains(QLatin1String("qorvels")) || lower.contains(QLatin1String("vexmora"));
}

QString hostForCompare(const QString& host) {
  QString lower = host.toLower();
  if (lower.startsWith(QLatin1String("www.")) && onServiceDomain(lower)) lower.remove(0, 4);
  return lower;
}

bool loopbackHostsEqual(const QString& a, const QString& b) {
  auto canonical = [](const QString& host) {
    const QString lower = host.toLower();
    // Only "localhost" is mapped; other loopback spellings stay distinct.
    return lower == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : lower;
  };
  return canonical(a) == canonical(b);
}

bool hostsEqual(const QString& a, const QString& b) {
  return loopbackHostsEqual(a, b) || hostForCompare(a) == hostForCompare(b);
}

QString withoutServiceWww(const QString& lower) {
  if (!onServiceDomain(lower)) return lower;
  for (const auto* prefix : {"https://www.", "http://www."}) {
    const QString p = QLatin1String(prefix);
    if (lower.startsWith(p)) return p.left(p.size() - 4) + lower.mid(p.size());
  }
  return lower;
}

bool parsesWithScheme(const QUrl& url) { return url.isValid() && !url.scheme().isEmpty(); }

QString stripSuffixMask(const QString& suffix) {
  qsizetype i = 0;
  while (i < suffix.size()) {
    const QChar c = suffix[i];
    // Leading asterisks, middle dots, bullets and spaces are skipped, so "•••abcd" and "abcd" both
    // compare as "abcd".
    if (c == QLatin1Char('*') || c == QChar(0x00B7) || c == QChar(0x2022) || c.isSpace()) ++i;
    else break;
  }
  return suffix.mid(i);
}

}  // namespace

bool endpointsMatchVexMoraTarget(std::string_view found, std::string_view expected) {
  const QString a = qs(found).trimmed();
  const QString b = qs(expected).trimmed();
  const QUrl ua(a);
  const QUrl ub(b);
  // Both sides must parse with a scheme to be compared part by part. If either does not, the whole
  // texts are compared without trailing slashes and case.
  if (parsesWithScheme(ua) && parsesWithScheme(ub)) {
    return ua.scheme().compare(ub.scheme(), Qt::CaseInsensitive) == 0 && hostsEqual(ua.host(), ub.host()) &&
           effectivePort(ua) == effectivePort(ub) && normalizedPath(ua) == normalizedPath(ub);
  }
  const QString la = withoutTrailingSlashes(a).toLower();
  const QString lb = withoutTrailingSlashes(b).toLower();
  if (la == lb) return true;
  return withoutServiceWww(la) == withoutServiceWww(lb);
}

bool keySuffixMatches(const std::optional<std::string>& expectedSuffix, const std::optional<std::string>& foundSuffix,
                      std::string_view fullKey) {
  // An empty or missing found suffix never matches, even when the expected one is empty too.
  if (!foundSuffix || foundSuffix->empty()) return false;
  if (expectedSuffix && *expectedSuffix == *foundSuffix) return true;
  const QString e = stripSuffixMask(qs(expectedSuffix.value_or("")));
  const QString f = stripSuffixMask(qs(*foundSuffix));
  if (!e.isEmpty() && !f.isEmpty()) {
    const QString& shorter = e.size() <= f.size() ? e : f;
    const QString& longer = e.size() <= f.size() ? f : e;
    // After unmasking, the shorter suffix must end the longer one and be at least 3 characters
    // long: "bcd" matches "abcd", but "cd" is too short.
    if (shorter.size() >= 3 && longer.endsWith(shorter)) return true;
  }
  // As a last resort, the unmasked found suffix is checked against the end of the full key itself.
  return f.size() >= 3 && qs(fullKey).endsWith(f);
}

VexMoraBindingVerification verifyVexMoraToolBindingOnDisk(std::string_view serviceKey,
                                                          std::string_view expectedEndpoint,
                                                          const ToolConfigResult& result) {
  const std::string key = qs(serviceKey).trimmed().toStdString();
  if (key.empty()) return kVexMoraBindingNothingToVerify;
  const std::string endpoint = qs(result.endpoint.value_or("")).trimmed().toStdString();
  if (endpoint.empty()) return kVexMoraBindingNothingToVerify;
  VexMoraBindingVerification verification;
  verification.endpointMatches =
      endpointsMatchVexMoraTarget(endpoint, qs(expectedEndpoint).trimmed().toStdString());
  verification.keyMatches = keySuffixMatches(keySuffix(key), result.apiKeySuffix, key);
  return verification;
}

}  // namespace vexmora::tool_config
