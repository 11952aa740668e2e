/*
 * Returns short bodies unchanged without re-encoding; only a body over the limit is cut through
 * QString and converted back to UTF-8.
 */
#include "core/vex_mora/local_proxy/local_proxy_services.h"

#include <QString>

namespace vexmora::local_proxy {

std::optional<std::string> clipLogBody(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const QString q = QString::fromStdString(text);
  if (q.size() <= 20000) return text;
  return q.left(20000).toStdString() + "\n…(truncated)";
}

}  // namespace vexmora::local_proxy
