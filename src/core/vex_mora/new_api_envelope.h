#pragma once
// How the service's JSON answers are read, in one place for every service caller.
//
//   NewApiEnvelope e = NewApiEnvelope::FromBody(response.data);   // {"success","message","data"}
//   if (!e.success) throw NewApiServiceError(e.MessageOr("Request failed"));
//   const boost::json::object* data = e.DataObject();
//   std::int64_t id = VexMoraReadInt(data->if_contains("id"));      // lenient integer
//   std::string name = VexMoraTextOrEmpty(*data, "name");          // text form, "" when absent
//
// "success" counts only when it is the JSON value true; a body that is empty or not a JSON
// object reads as {} and therefore fails.
#include <QByteArray>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmora {

// The error the service features raise: it carries one text, the service's message or a
// fixed fallback. Screens that print it show DisplayText().
class NewApiServiceError : public std::runtime_error {
 public:
  explicit NewApiServiceError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  std::string DisplayText() const { return "Exception: " + std::string(what()); }
};

// The body as a JSON object: an object as sent, or JSON text that decodes to one (surrounding
// blanks ignored). None for anything else, an empty body included.
std::optional<boost::json::object> NewApiDecodeJsonObject(const QByteArray& body);

struct NewApiEnvelope {
  bool success = false;
  // The text form of a non-null "message", none otherwise.
  std::optional<std::string> message;
  boost::json::value data;  // null when absent
  // The whole body as decoded ({} when it was not an object).
  boost::json::object body;

  static NewApiEnvelope FromBody(const QByteArray& body);
  static NewApiEnvelope FromObject(boost::json::object body);

  std::string MessageOr(std::string_view fallback) const { return message ? *message : std::string(fallback); }
  const boost::json::object* DataObject() const { return data.if_object(); }
  const boost::json::array* DataArray() const { return data.if_array(); }
};

// Lenient integer: absent (nullptr) or null gives 0; an integer is taken unchanged; another
// number is truncated toward zero; anything else is parsed from its text form as a decimal
// integer, 0 when that fails.
std::int64_t VexMoraReadInt(const boost::json::value* value);
inline std::int64_t VexMoraReadInt(const boost::json::value& value) { return VexMoraReadInt(&value); }

// Text form of a value: a string as it is, a number as written (7 -> "7", 7.5 -> "7.5"),
// true/false, "null" for null, compact JSON for objects and lists.
std::string VexMoraJsonText(const boost::json::value& value);
// The text form of object[key]; "" when the key is absent or null.
std::string VexMoraTextOrEmpty(const boost::json::object& object, std::string_view key);

// The JSON text of a request body, as this app writes JSON.
QByteArray NewApiJsonBody(const boost::json::value& body);

}  // namespace vexmora
