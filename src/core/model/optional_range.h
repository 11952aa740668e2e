#pragma once
// An optional integer range of the legacy option model: "10-30", "10", "" and the like.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/fwd.hpp>

namespace vexmora {

// A text that is not a decimal integer, or not a range.
class FormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionalRange {
  std::optional<int> min;
  std::optional<int> max;

  bool operator==(const OptionalRange&) const = default;

  // The present values, min first, joined with "-".
  std::string format() const;
  // Throws FormatException for a part that is not an integer and for "Invalid range: <text>".
  static OptionalRange parse(const std::string& text, bool allowEmpty = false);

  boost::json::value toJson() const;  // {"min": .., "max": ..}
  static OptionalRange fromJson(const boost::json::value& json);
};

// The form inside the legacy option model: the range's text.
struct OptionalRangeJsonConverter {
  static OptionalRange fromJson(const std::string& text) { return OptionalRange::parse(text, true); }
  static std::string toJson(const OptionalRange& range) { return range.format(); }
};

}  // namespace vexmora

template <>
struct std::hash<vexmora::OptionalRange> {
  std::size_t operator()(const vexmora::OptionalRange& r) const noexcept {
    const std::size_t a = r.min ? std::hash<int>{}(*r.min) + 1 : 0;
    const std::size_t b = r.max ? std::hash<int>{}(*r.max) + 1 : 0;
    return a * 31 + b;
  }
};
