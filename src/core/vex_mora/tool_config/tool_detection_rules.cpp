/*
 * Pure string rules for classifying a tool's configured endpoint, key and model. URL tests
 * lowercase the text and parse a host with QUrl where they can, falling back to substring tests
 * otherwise. The relay test combines the service, loopback and private-network tests. The model
 * and TOML helpers only reshape text, so none of these functions touches files or the network.
 */
#include "core/vex_mora/tool_config/tool_detection_rules.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cctype>

namespace vexmora::tool_config {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Whitespace-only text counts as blank, the same as a missing value.
bool isBlank(const std::optional<std::string>& text) { return !text || qs(*text).trimmed().isEmpty(); }

QString lowerWithoutTrailingSlashes(std::string_view text) {
  QString lower = qs(text).toLower();
  while (lower.endsWith(QLatin1Char('/'))) lower.chop(1);
  return lower;
}

// The URL's host when it has a scheme and a non-empty host.
std::optional<QString> hostOf(const QString& trimmed) {
  const QUrl url(trimmed);
  // Text that QUrl reads without a scheme or host, such as a bare host and port, gives nothing
  // here, which sends callers to their fallback.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  return url.host();
}

bool isDigits(const QString& text) {
  if (text.isEmpty()) return false;
  // QChar::isDigit also accepts non-ASCII digits, so the code-point check limits parts to 0-9
  // before toInt reads them.
  for (QChar c : text)
    if (!c.isDigit() || c.unicode() > 0x7f) return false;
  return true;
}

// "<prefix><digits><separator><rest>" with a non-empty rest.
std::optional<std::pair<QString, QString>> routeParts(const QString& text, QLatin1String prefix, QChar separator) {
  if (!text.startsWith(prefix)) return std::nullopt;
  qsizetype i = prefix.size();
  const qsizetype start = i;
  while (i < text.size() && text[i].unicode() < 0x80 && text[i].isDigit()) ++i;
  // Requires at least one digit, the separator right after the digits and at least one character
  // after it: "vexmora/route-12:gpt" gives ("12", "gpt"), while "vexmora/route-12:" gives nothing.
  if (i == start || i + 1 >= text.size() || text[i] != separator) return std::nullopt;
  return std::make_pair(text.mid(start, i - start), text.mid(i + 1));
}

std::optional<QString> afterPrefix(const QString& text, QLatin1String prefix) {
  if (!text.startsWith(prefix) || text.size() == prefix.size()) return std::nullopt;
  return text.mid(prefix.size());
}

}  // namespace

std::optional<std::string> keySuffix(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const QString k = qs(*key);
  // Length is counted in UTF-16 units: "sk-abcd1234" (11) gives "****1234", and a 7-character key
  // gives nothing.
  if (k.size() < 8) return std::nullopt;
  return "****" + k.right(4).toStdString();
}

bool isVexMoraEndpoint(const std::optional<std::string>& url, std::string_view serviceBaseUrl,
                       const std::vector<std::string>& gatewayUrls, std::string_view productionDomain) {
  if (isBlank(url)) return false;
  const QString lower = qs(*url).toLower();
  const QString domain = qs(productionDomain).toLower();
  // An empty domain is skipped because every string contains the empty string; the URL is
  // lowercased but not trimmed here.
  if ((!domain.isEmpty() && lower.contains(domain)) || lower.contains(QLatin1String("vexmora"))) return true;
  const QString base = lowerWithoutTrailingSlashes(serviceBaseUrl);
  if (!base.isEmpty() && lower.contains(base)) return true;
  for (const auto& gateway : gatewayUrls) {
    const QString g = lowerWithoutTrailingSlashes(gateway);
    if (!g.isEmpty() && lower.contains(g)) return true;
  }
  return false;
}

bool isLoopbackEndpoint(const std::optional<std::string>& url) {
  if (isBlank(url)) return false;
  const QString trimmed = qs(*url).trimmed();
  static const QStringList loopback = {QStringLiteral("127.0.0.1"), QStringLiteral("localhost"), QStringLiteral("::1")};
  if (auto host = hostOf(trimmed)) return loopback.contains(host->toLower());
  const QString lower = trimmed.toLower();
  for (const auto& name : loopback)
    if (lower.contains(name)) return true;
  return false;
}

bool isPrivateLanEndpoint(const std::optional<std::string>& url) {
  if (isBlank(url)) return false;
  const auto host = hostOf(qs(*url).trimmed());
  if (!host) return false;
  const QStringList parts = host->split(QLatin1Char('.'));
  // Only dotted four-part hosts go on; a host name or an IPv6 address splits into a different
  // count.
  if (parts.size() != 4) return false;
  int octets[4];
  for (int i = 0; i < 4; ++i) {
    if (!isDigits(parts[i]) || parts[i].size() > 3) return false;
    octets[i] = parts[i].toInt();
    if (octets[i] > 255) return false;
  }
  return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
         (octets[0] == 192 && octets[1] == 168);
}

bool urlLooksLikeVexMoraRelay(const std::optional<std::string>& url, std::string_view serviceBaseUrl,
                              const std::vector<std::string>& gatewayUrls, std::string_view productionDomain) {
  if (isBlank(url)) return false;
  // Trims once up front, since isVexMoraEndpoint tests the text as given.
  const std::optional<std::string> trimmed = qs(*url).trimmed().toStdString();
  return isVexMoraEndpoint(trimmed, serviceBaseUrl, gatewayUrls, productionDomain) || isLoopbackEndpoint(trimmed) ||
         isPrivateLanEndpoint(trimmed);
}

std::string normalizeVexMoraRouteModelForPicker(const std::optional<std::string>& model) {
  const QString text = qs(model.value_or("")).trimmed();
  if (text.isEmpty()) return std::string();
  auto route = [](const std::pair<QString, QString>& parts) {
    return ("vexmora-route-" + parts.first + "/" + parts.second).toStdString();
  };
  if (routeParts(text, QLatin1String("vexmora-route-"), QLatin1Char('/'))) return text.toStdString();
  // "vexmora/route-12:gpt" becomes "vexmora-route-12/gpt". Text matching no prefix, or one with no
  // digits or an empty rest, comes back trimmed but otherwise unchanged.
  if (auto parts = routeParts(text, QLatin1String("vexmora/route-"), QLatin1Char(':'))) return route(*parts);
  if (auto parts = routeParts(text, QLatin1String("vex_mora/route"), QLatin1Char(':'))) return route(*parts);
  // "vexmora/platform:abc" becomes "vexmora-platform/abc"; the bare prefix with nothing after it
  // is left as it is.
  if (auto rest = afterPrefix(text, QLatin1String("vexmora/platform:"))) return ("vexmora-platform/" + *rest).toStdString();
  if (auto rest = afterPrefix(text, QLatin1String("vex_mora/platform:"))) return ("vexmora-platform/" + *rest).toStdString();
  return text.toStdString();
}

std::optional<std::string> extractTomlValue(std::string_view line) {
  // Only the first "=" splits, so "url = a=b" yields "a=b".
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // A lone quote is no quoted value; it stays as it is.
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  // An empty pair of quotes, as in key = "", also gives nothing.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace vexmora::tool_config
