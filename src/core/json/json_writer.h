#pragma once
// Text form of JSON values as this app writes them everywhere (gateway bodies, tool files,
// database columns). boost::json::serialize is not used: it prints 0.7 as 7E-1 and 50.0 as 5E1.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace vexmora::json {

// Compact form, members in insertion order.
std::string write(const boost::json::value& value);
// Indented form as the coding tools' own files use it (two blanks by default).
std::string writeIndented(const boost::json::value& value, int indent = 2);
// Integral doubles keep ".0"; exponent form only below 1e-6 and from 1e21.
std::string formatNumber(double value);
// A JSON string literal with quotes.
std::string quote(std::string_view text);

// Strict parse; returns a null value and sets ok=false on a syntax error.
boost::json::value parse(std::string_view text, bool* ok = nullptr);
// Tolerant parse for hand-edited files: comments and trailing commas allowed.
boost::json::value parseTolerant(std::string_view text, bool* ok = nullptr);

}  // namespace vexmora::json
