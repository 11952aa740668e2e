#pragma once
// Conversions between QString and Boost.JSON shared by the relay client, the stream and the
// error classifiers. The relay's answers are read leniently: "the text of a value" is the string
// itself for strings and the compact JSON form for everything else.
#include <QByteArray>
#include <QString>
#include <boost/json/fwd.hpp>

#include <optional>
#include <string_view>

namespace vexmora::ai_chat {

QString qs(std::string_view utf8);
boost::json::string js(const QString& text);

// The value under `key`, or null when absent or JSON null (both count as missing).
const boost::json::value* present(const boost::json::object& object, std::string_view key);
const boost::json::object* objectAt(const boost::json::object& object, std::string_view key);
const boost::json::array* arrayAt(const boost::json::object& object, std::string_view key);

// String itself, numbers and booleans as written ("5", "2.0", "true"), other values as compact JSON.
QString valueText(const boost::json::value& value);
// valueText of the member, none when it is missing.
std::optional<QString> textAt(const boost::json::object& object, std::string_view key);
// The string member, none when it is missing or not a string.
std::optional<QString> stringAt(const boost::json::object& object, std::string_view key);

QString writeJson(const boost::json::value& value);
// Strict parse of UTF-8 text; none on a syntax error.
std::optional<boost::json::value> parseJson(const QByteArray& utf8);
std::optional<boost::json::value> parseJson(const QString& text);

}  // namespace vexmora::ai_chat
