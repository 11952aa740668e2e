/*
 * Turns boost::json values into text and parses text back into them. writeValue walks a value
 * recursively, using appendEscaped for strings and keys and formatNumber for doubles. An indent of
 * 0 gives the compact form; a positive indent puts each array item and object member on its own
 * line, indented by indent times its depth. Both parse functions call boost::json::parse with an
 * error code instead of exceptions.
 */
#include "core/json/json_writer.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>

namespace vexmora::json {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void writeValue(std::string& out, const boost::json::value& v, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += formatNumber(v.get_double()); break;
    case boost::json::kind::string: appendEscaped(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      out.push_back('[');
      // Empty arrays and objects stay "[]" and "{}" even in indented output.
      if (arr.empty()) {
        out.push_back(']');
        break;
      }
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out.push_back(',');
        first = false;
        // With indent 2, {"a":[1]} becomes the lines "{", "  "a": [", "    1", "  ]", "}"; each
        // closing bracket returns to its parent's depth.
        if (indent > 0) newline(out, indent, depth + 1);
        writeValue(out, item, indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      out.push_back('{');
      if (obj.empty()) {
        out.push_back('}');
        break;
      }
      bool first = true;
      for (const auto& member : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        appendEscaped(out, member.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        writeValue(out, member.value(), indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string formatNumber(double value) {
  // Non-finite values have no JSON form and print as null; zero keeps its sign as "0.0" or "-0.0".
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // to_chars without a precision gives the shortest scientific form that reads back as the same
  // double; its digits and exponent are then laid out again below.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto ePos = sci.find('e');
  std::string mantissa = sci.substr(0, ePos);
  int exponent = std::stoi(sci.substr(ePos + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Exponent form is used only outside 1e-6..1e21: 1.5e-7 -> "1.5e-7", 1e21 -> "1e+21".
  if (exponent < -6 || exponent >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e";
    out += exponent < 0 ? "-" : "+";
    out += std::to_string(std::abs(exponent));
    return out;
  }
  // Plain form: 50.0 has digits "5" and exponent 1 and is padded to "50.0"; 1234.5 has "12345" and
  // exponent 3 and is split into "1234.5"; 0.7 has "7" and exponent -1 and gives "0.7".
  if (exponent >= 0) {
    size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  } else {
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendEscaped(out, text);
  return out;
}

std::string write(const boost::json::value& value) {
  std::string out;
  writeValue(out, value, 0, 0);
  return out;
}

std::string writeIndented(const boost::json::value& value, int indent) {
  std::string out;
  writeValue(out, value, indent, 0);
  return out;
}

boost::json::value parse(std::string_view text, bool* ok) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ok) *ok = !ec;
  // On error the partial value is dropped and null is returned, so only ok tells a failure apart
  // from a literal null.
  return ec ? boost::json::value() : v;
}

boost::json::value parseTolerant(std::string_view text, bool* ok) {
  boost::json::parse_options opts;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec, {}, opts);
  if (ok) *ok = !ec;
  return ec ? boost::json::value() : v;
}

}  // namespace vexmora::json
