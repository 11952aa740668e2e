/*
 * Moves text between QString and Boost.JSON strings through UTF-8, and reads object members
 * leniently. The getters differ in what counts as missing: present and textAt treat an absent key
 * and JSON null alike, objectAt and arrayAt also return null for a member of another type, and
 * stringAt accepts only strings. valueText and writeJson use json::write for values that are not
 * strings, and parseJson turns a syntax error into none instead of throwing.
 */
#include "features/ai_chat/util/chat_json_text.h"

#include <boost/json.hpp>

#include "core/json/json_writer.h"

namespace vexmora::ai_chat {

// The explicit length means the view need not be null-terminated.
QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

boost::json::string js(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return boost::json::string(utf8.constData(), size_t(utf8.size()));
}

const boost::json::value* present(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

const boost::json::object* objectAt(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v ? v->if_object() : nullptr;
}

const boost::json::array* arrayAt(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v ? v->if_array() : nullptr;
}

QString valueText(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return qs(*s);
  return qs(json::write(value));
}

std::optional<QString> textAt(const boost::json::object& object, std::string_view key) {
  const auto* v = present(object, key);
  if (!v) return std::nullopt;
  return valueText(*v);
}

std::optional<QString> stringAt(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return qs(v->get_string());
}

QString writeJson(const boost::json::value& value) { return qs(json::write(value)); }

std::optional<boost::json::value> parseJson(const QByteArray& utf8) {
  bool ok = false;
  // json::parse reports failure through ok; the value it returns on failure is dropped.
  boost::json::value v = json::parse(std::string_view(utf8.constData(), size_t(utf8.size())), &ok);
  if (!ok) return std::nullopt;
  return v;
}

std::optional<boost::json::value> parseJson(const QString& text) { return parseJson(text.toUtf8()); }

}  // namespace vexmora::ai_chat
