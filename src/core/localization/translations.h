#pragma once
// The text table of one locale. Every text the app shows is read here:
//
//   auto t = container.read(translationsProvider)->current();          // shared_ptr<const Translations>
//   t->text(tr::common::ok);                                             // "OK"
//   t->format(tr::pages::aiChat::errorDetailHttp, {{"code", 429}});     // "HTTP 429"
//   t->plural(tr::common::interval::day, 3);                             // "3 days"
//   t->rich(tr::intro::termsAndPolicyCaution, {{"tap", makeLink}});     // spans
//   t->pages().group("settings").group("general").text("locale");       // groups, created on first use
//   (*t)["common.appTitle"]                                              // lookup by dotted key
//
// A non-English table holds the locale's own leaves and falls back to English key by key; links,
// rich texts and English leaves read through it always see the locale's own texts first.
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/localization/app_locale.h"
#include "core/localization/text_table.h"

namespace vexmora {

// The value of a named argument; inserted as its text form (whole numbers in decimal digits,
// real numbers in their shortest form with at least one digit after the point).
class TextArg {
 public:
  TextArg(const QString& s) : value_(s) {}
  TextArg(const char* s) : value_(QString::fromUtf8(s)) {}
  TextArg(const std::string& s) : value_(QString::fromStdString(s)) {}
  TextArg(bool b) : value_(b) {}
  TextArg(int n) : value_(static_cast<qint64>(n)) {}
  TextArg(long n) : value_(static_cast<qint64>(n)) {}
  TextArg(long long n) : value_(static_cast<qint64>(n)) {}
  TextArg(unsigned n) : value_(static_cast<qint64>(n)) {}
  TextArg(unsigned long n) : value_(static_cast<qint64>(n)) {}
  TextArg(double d) : value_(d) {}

  QString text() const;
  std::optional<double> number() const;  // whole and real numbers only

 private:
  std::variant<QString, qint64, double, bool> value_;
};
using TextArgs = std::map<QString, TextArg>;

// One segment of a rich text: plain segments carry no builder; built segments are what the caller's
// builder returned for the segment's words (it sets `builder` and whatever `data` it needs).
struct TextSpan {
  QString text;
  QString builder;
  QVariant data;
  bool operator==(const TextSpan&) const = default;
};
using SpanBuilder = std::function<TextSpan(const QString& text)>;
using SpanBuilders = std::map<QString, SpanBuilder>;
struct RichText {
  std::vector<TextSpan> children;
  QString plainText() const;
};

class Translations;

// What lookup by key yields for parameterised, plural and rich leaves. Callers pass every named
// argument; a missing or unknown name throws std::invalid_argument.
class LeafFunction {
 public:
  LeafKind kind() const { return leaf_->kind; }
  const QStringList& parameters() const { return leaf_->parameters; }
  QString operator()(const TextArgs& args) const;           // parameterised and plural
  RichText operator()(const SpanBuilders& builders) const;  // rich

 private:
  friend class Translations;
  LeafFunction(std::shared_ptr<const Translations> table, const TextLeaf* leaf, QString language)
      : table_(std::move(table)), leaf_(leaf), language_(std::move(language)) {}
  std::shared_ptr<const Translations> table_;
  const TextLeaf* leaf_;
  QString language_;
};
using TextValue = std::variant<QString, LeafFunction>;

// Typed keys (see gen/translation_keys.h): the kind is part of the type.
struct TextKey { std::string_view path; };    // plain and linked
struct FormatKey { std::string_view path; };  // parameterised
struct PluralKey { std::string_view path; };
struct RichKey { std::string_view path; };

class TranslationGroup {
 public:
  TranslationGroup(const Translations* root, std::string path) : root_(root), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // A child group, created on first access and kept with the table.
  const TranslationGroup& group(std::string_view name) const;
  QString text(std::string_view leaf) const;
  QString format(std::string_view leaf, const TextArgs& args) const;
  QString plural(std::string_view leaf, const TextArg& n) const;
  RichText rich(std::string_view leaf, const SpanBuilders& builders) const;
  std::optional<TextValue> operator[](std::string_view leaf) const;

 private:
  std::string keyOf(std::string_view leaf) const { return path_ + "." + std::string(leaf); }
  const Translations* root_;
  std::string path_;
  mutable std::map<std::string, std::unique_ptr<TranslationGroup>, std::less<>> children_;
};

class Translations : public std::enable_shared_from_this<Translations> {
 public:
  // `own` is the locale's table; `base` the English one (null for English itself).
  static std::shared_ptr<const Translations> create(AppLocale locale, std::shared_ptr<const TextTable> own,
                                                    std::shared_ptr<const TextTable> base = nullptr);
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

  AppLocale locale() const { return locale_; }
  // A text, or the leaf function of a parameterised, plural or rich leaf; none for a key that
  // neither the locale nor English holds. Linked texts are built at the moment of the lookup.
  std::optional<TextValue> operator[](std::string_view key) const;
  bool contains(std::string_view key) const { return findLeaf(key).leaf != nullptr; }
  std::optional<LeafKind> kindOf(std::string_view key) const;

  // Typed reads. A key the table lacks shows the key itself, so a missing text is visible.
  QString text(TextKey key) const { return textOf(key.path); }
  QString format(FormatKey key, const TextArgs& args) const { return formatOf(key.path, args); }
  QString plural(PluralKey key, const TextArg& n) const { return pluralOf(key.path, n); }
  RichText rich(RichKey key, const SpanBuilders& builders) const { return richOf(key.path, builders); }

  // The top-level groups, each created on first access and kept.
  const TranslationGroup& common() const { return group("common"); }
  const TranslationGroup& intro() const { return group("intro"); }
  const TranslationGroup& pages() const { return group("pages"); }
  const TranslationGroup& components() const { return group("components"); }
  const TranslationGroup& dialogs() const { return group("dialogs"); }
  const TranslationGroup& connection() const { return group("connection"); }
  const TranslationGroup& errors() const { return group("errors"); }
  const TranslationGroup& group(std::string_view path) const;

  // Reads by dotted key (what the typed reads and the groups use).
  QString textOf(std::string_view key) const;
  QString formatOf(std::string_view key, const TextArgs& args) const;
  QString pluralOf(std::string_view key, const TextArg& n) const;
  RichText richOf(std::string_view key, const SpanBuilders& builders) const;

  const std::shared_ptr<const TextTable>& ownTable() const { return own_; }
  const std::shared_ptr<const TextTable>& baseTable() const { return base_; }

 private:
  friend class LeafFunction;
  Translations(AppLocale locale, std::shared_ptr<const TextTable> own, std::shared_ptr<const TextTable> base);

  struct Found {
    const TextLeaf* leaf = nullptr;
    const TextTable* table = nullptr;
  };
  Found findLeaf(std::string_view key) const;
  QString resolveSegments(const TextSegments& segments, const TextArgs* args, int depth) const;
  QString linkedText(const TextLeaf& leaf, int depth) const;
  QString callFormat(const TextLeaf& leaf, const TextArgs& args) const;
  QString callPlural(const TextLeaf& leaf, const QString& language, const TextArgs& args) const;
  RichText callRich(const TextLeaf& leaf, const SpanBuilders& builders) const;

  AppLocale locale_;
  std::shared_ptr<const TextTable> own_;
  std::shared_ptr<const TextTable> base_;
  mutable std::map<std::string, std::unique_ptr<TranslationGroup>, std::less<>> groups_;
};

}  // namespace vexmora
