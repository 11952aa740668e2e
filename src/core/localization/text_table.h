#pragma once
// One locale's text data as read from its data file: the leaves in table order, each with its
// kind and its segments. A TextTable is immutable and shared by every Translations built on it.
//
// Data file (assets/l10n/<text form>.json), one member per dotted key, in table order:
//   "common.ok": "OK"                                                     plain
//   "x.hello": {"params": ["name"], "text": "Hello {name}"}               parameterised
//   "x.days": {"plural": {"zero": "", "one": "{n} day", "other": "{n} days"}}
//   "x.msg": {"linked": "A new version of {common.appTitle}"}             linked ({dotted.key})
//   "x.rich": {"rich": ["By continuing you agree to ", {"tap": "{pages.about.termsAndConditions}"}]}
//   "x.y": null                                                           text in <form>.authored.json
// Texts our own team wrote (not given by the product's design) live in <form>.authored.json in
// the same format; a null in the main file says where such a text stands in the order.
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexmora {

enum class LeafKind { plain, parameterised, plural, linked, rich };
const char* leafKindName(LeafKind kind);

enum class PluralForm { zero, one, two, few, many, other };
inline constexpr std::array<const char*, 6> kPluralFormNames{"zero", "one", "two", "few", "many", "other"};

class TextTableError : public std::runtime_error {
 public:
  explicit TextTableError(const std::string& what) : std::runtime_error(what) {}
};

// A segment of a template: fixed text, a named parameter, or the current text of another key.
struct TextSegment {
  enum class Type { literal, parameter, link };
  Type type = Type::literal;
  QString text;      // literal
  std::string name;  // parameter name or linked key
};
using TextSegments = std::vector<TextSegment>;

struct RichSegment {
  QString builder;  // empty for a plain segment
  TextSegments content;
};

struct TextLeaf {
  std::string key;
  LeafKind kind = LeafKind::plain;
  bool authored = false;  // text written by our team, read from the .authored.json file
  QString text;           // plain
  QStringList parameters; // parameterised: the named parameters; plural: "n"; rich: the builders
  TextSegments segments;      // parameterised and linked
  std::array<std::optional<TextSegments>, 6> forms;  // plural, by PluralForm
  std::vector<RichSegment> rich;
};

class TextTable {
 public:
  // Parses a data file and its optional authored companion. Throws TextTableError on malformed
  // data, on a null without an authored text, and on an authored key the main file lacks while
  // `authoredMustBePlaced` is set (the base table names every key itself).
  static std::shared_ptr<const TextTable> parse(std::string_view mainJson, std::string_view authoredJson,
                                                QString pluralLanguage, bool authoredMustBePlaced);

  const QString& pluralLanguage() const { return pluralLanguage_; }
  const std::vector<TextLeaf>& leaves() const { return leaves_; }
  const TextLeaf* find(std::string_view key) const;
  size_t size() const { return leaves_.size(); }

 private:
  QString pluralLanguage_;
  std::vector<TextLeaf> leaves_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace vexmora
