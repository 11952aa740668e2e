#pragma once
// The provider credential (BYOK) as the screens summarise it, and the lenient readers of a
// credential object's "id".
//
//   ByokCredentialInfo info = ByokCredentialInfo::fromConsoleRow(object);   // never fails
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexmora {

struct ByokCredentialInfo {
  std::int64_t id = 0;
  std::string name;
  std::string provider;
  std::string mode;
  std::string baseUrl;
  std::vector<std::string> modelAllowlist;  // trimmed, no empty entries

  static ByokCredentialInfo fromConsoleRow(const boost::json::object& row);
  bool operator==(const ByokCredentialInfo&) const = default;
};

// An integer unchanged, another number truncated, anything else its text form parsed; none
// when unreadable or absent.
std::optional<std::int64_t> ByokReadCredentialId(const boost::json::value* id);
// The text form of the value parsed as a decimal integer (17.0 does not parse); none otherwise.
std::optional<std::int64_t> ByokCredentialIdFromText(const boost::json::value* id);

// The credential object's text member as the credential flows read it ("" when absent).
std::string ByokCredentialText(const boost::json::object& credential, const char* key);

}  // namespace vexmora
