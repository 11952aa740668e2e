/*
 * Decodes the service's JSON answers into NewApiEnvelope and gives lenient readers for the values
 * inside them. FromBody goes through NewApiDecodeJsonObject, so a body that does not parse, or is
 * not an object, becomes {} and yields success false. FromObject copies out success, message and
 * data before it moves the whole object into body. VexMoraReadInt and VexMoraTextOrEmpty both rely
 * on VexMoraJsonText for non-numeric values.
 */
#include "core/vex_mora/new_api_envelope.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json/json_writer.h"

namespace vexmora {

std::optional<boost::json::object> NewApiDecodeJsonObject(const QByteArray& body) {
  const QByteArray trimmed = body.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  bool ok = false;
  boost::json::value parsed = json::parse(std::string_view(trimmed.constData(), trimmed.size()), &ok);
  // Valid JSON that is an array, a string or a number is rejected the same way as text that fails
  // to parse.
  if (!ok || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.as_object());
}

NewApiEnvelope NewApiEnvelope::FromBody(const QByteArray& body) {
  return FromObject(NewApiDecodeJsonObject(body).value_or(boost::json::object()));
}

NewApiEnvelope NewApiEnvelope::FromObject(boost::json::object body) {
  NewApiEnvelope envelope;
  // Any non-bool "success", such as the string "true" or the number 1, reads as false.
  if (const auto* success = body.if_contains("success")) envelope.success = success->is_bool() && success->get_bool();
  if (const auto* message = body.if_contains("message"); message && !message->is_null())
    envelope.message = VexMoraJsonText(*message);
  // data is a pointer into body, so it has to be copied before body is moved away on the next
  // line.
  if (const auto* data = body.if_contains("data")) envelope.data = *data;
  envelope.body = std::move(body);
  return envelope;
}

std::int64_t VexMoraReadInt(const boost::json::value* value) {
  if (!value || value->is_null()) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    const auto u = value->get_uint64();
    // An unsigned value above the int64 maximum clamps to that maximum instead of wrapping to a
    // negative number.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (value->is_double()) {
    const double d = std::trunc(value->get_double());
    if (!std::isfinite(d)) return 0;
    // The bound is 2^63 written as a double. A truncated value at or beyond it in either direction
    // would overflow the cast, so it clamps to the int64 limits.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // Strings, bools, objects and arrays fall through to their text form. " 42 " gives 42 and "+7"
  // gives 7. "4.5", "true" or a lone "+" give 0, because from_chars must consume the whole
  // non-empty text.
  const QByteArray text = QByteArray::fromStdString(VexMoraJsonText(*value)).trimmed();
  const char* begin = text.constData();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end || begin == end) return 0;
  return out;
}

std::string VexMoraJsonText(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
  // Null yields the literal text "null". VexMoraTextOrEmpty screens nulls out before calling here.
  if (value.is_null()) return "null";
  return json::write(value);
}

std::string VexMoraTextOrEmpty(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || value->is_null()) return {};
  return VexMoraJsonText(*value);
}

QByteArray NewApiJsonBody(const boost::json::value& body) { return QByteArray::fromStdString(json::write(body)); }

}  // namespace vexmora
