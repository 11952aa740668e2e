/*
 * Resolves dotted keys to display text for one locale. findLeaf looks in the locale's own table
 * first and then in the base table, and the kind of the leaf it finds decides the result: stored
 * text, text built from link segments, or format, plural or rich handling. The typed reads and
 * TranslationGroup all go through textOf, formatOf, pluralOf and richOf. These show the key itself
 * when nothing matches, and fall back to textOf when the leaf has another kind. operator[] hands
 * out a LeafFunction that keeps the table alive and calls back into the same call* methods.
 */
#include "core/localization/translations.h"

#include <stdexcept>

#include "core/json/json_writer.h"
#include "core/localization/plural_rules.h"

namespace vexmora {

namespace {

// Links that point at links are followed this deep at most, so a looping table cannot hang.
constexpr int kMaxLinkDepth = 8;

// Builds the QString from the view's data and length, since a string_view need not end in a null;
// this is the text shown for a missing key.
QString keyText(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// Puts the leaf's key and the reason into one std::invalid_argument message; [[noreturn]] lets
// LeafFunction::operator() end on this call without a return.
[[noreturn]] void badArguments(const TextLeaf& leaf, const QString& why) {
  throw std::invalid_argument("text \"" + leaf.key + "\": " + why.toStdString());
}

// The given names must match the leaf's parameters exactly: every declared name given and every
// given name declared. For example, parameters {code} with arguments {code, extra} throws on
// "extra". Missing names are reported before unknown ones.
void checkNames(const TextLeaf& leaf, const QStringList& given) {
  for (const QString& p : leaf.parameters)
    if (!given.contains(p)) badArguments(leaf, QStringLiteral("missing argument \"%1\"").arg(p));
  for (const QString& g : given)
    if (!leaf.parameters.contains(g)) badArguments(leaf, QStringLiteral("unknown argument \"%1\"").arg(g));
}

}  // namespace

QString TextArg::text() const {
  struct Visitor {
    QString operator()(const QString& s) const { return s; }
    QString operator()(qint64 n) const { return QString::number(n); }
    QString operator()(double d) const { return QString::fromStdString(vexmora::json::formatNumber(d)); }
    QString operator()(bool b) const { return b ? QStringLiteral("true") : QStringLiteral("false"); }
  };
  // std::visit runs the overload for the alternative held, so a bool prints as "true"/"false"
  // rather than 1/0.
  return std::visit(Visitor{}, value_);
}

// Only the two numeric alternatives count; a numeric-looking string such as "3", or a bool, yields
// nullopt, which callPlural rejects.
std::optional<double> TextArg::number() const {
  if (const auto* n = std::get_if<qint64>(&value_)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

// Joins the span texts in order and drops each span's builder and data.
QString RichText::plainText() const {
  QString out;
  for (const auto& span : children) out += span.text;
  return out;
}

// operator[] returns plain and linked leaves as strings, so this only sees other kinds; any kind
// that is neither parameterised nor plural is reported as rich text.
QString LeafFunction::operator()(const TextArgs& args) const {
  if (leaf_->kind == LeafKind::parameterised) return table_->callFormat(*leaf_, args);
  if (leaf_->kind == LeafKind::plural) return table_->callPlural(*leaf_, language_, args);
  badArguments(*leaf_, QStringLiteral("is a rich text: pass span builders"));
}

RichText LeafFunction::operator()(const SpanBuilders& builders) const {
  if (leaf_->kind != LeafKind::rich) badArguments(*leaf_, QStringLiteral("is not a rich text"));
  return table_->callRich(*leaf_, builders);
}

// ---- groups ----

const TranslationGroup& TranslationGroup::group(std::string_view name) const {
  // Children are keyed by their bare name but built with the full dotted path, so "settings" under
  // "pages" gets "pages.settings". std::less<> lets find take the string_view directly, and the
  // mutable map lets a const group cache its children.
  auto it = children_.find(name);
  if (it == children_.end())
    it = children_.emplace(std::string(name), std::make_unique<TranslationGroup>(root_, keyOf(name))).first;
  return *it->second;
}

// Each leaf read prepends the group path, so leaf "locale" in "pages.settings" becomes
// "pages.settings.locale", and then uses the root's fallbacks.
QString TranslationGroup::text(std::string_view leaf) const { return root_->textOf(keyOf(leaf)); }
QString TranslationGroup::format(std::string_view leaf, const TextArgs& args) const {
  return root_->formatOf(keyOf(leaf), args);
}
QString TranslationGroup::plural(std::string_view leaf, const TextArg& n) const {
  return root_->pluralOf(keyOf(leaf), n);
}
RichText TranslationGroup::rich(std::string_view leaf, const SpanBuilders& builders) const {
  return root_->richOf(keyOf(leaf), builders);
}
std::optional<TextValue> TranslationGroup::operator[](std::string_view leaf) const { return (*root_)[keyOf(leaf)]; }

// ---- table ----

std::shared_ptr<const Translations> Translations::create(AppLocale locale, std::shared_ptr<const TextTable> own,
                                                         std::shared_ptr<const TextTable> base) {
  // The locale's own table is required; base may be null, and findLeaf then searches only own.
  if (!own) throw TextTableError("a locale table needs its own text data");
  // Uses new because the constructor is private. The object must live in a shared_ptr because
  // operator[] calls shared_from_this.
  return std::shared_ptr<const Translations>(new Translations(locale, std::move(own), std::move(base)));
}

Translations::Translations(AppLocale locale, std::shared_ptr<const TextTable> own, std::shared_ptr<const TextTable> base)
    : locale_(locale), own_(std::move(own)), base_(std::move(base)) {}

// The whole path is one map key and is not split on dots, so "pages" and "pages.settings" are
// separate entries.
const TranslationGroup& Translations::group(std::string_view path) const {
  auto it = groups_.find(path);
  if (it == groups_.end())
    it = groups_.emplace(std::string(path), std::make_unique<TranslationGroup>(this, std::string(path))).first;
  return *it->second;
}

// Found records which table held the leaf, so plural rules can use that table's language; an empty
// Found means neither table has the key.
Translations::Found Translations::findLeaf(std::string_view key) const {
  if (const TextLeaf* leaf = own_->find(key)) return {leaf, own_.get()};
  if (base_)
    if (const TextLeaf* leaf = base_->find(key)) return {leaf, base_.get()};
  return {};
}

std::optional<LeafKind> Translations::kindOf(std::string_view key) const {
  const Found found = findLeaf(key);
  if (!found.leaf) return std::nullopt;
  return found.leaf->kind;
}

std::optional<TextValue> Translations::operator[](std::string_view key) const {
  const Found found = findLeaf(key);
  if (!found.leaf) return std::nullopt;
  switch (found.leaf->kind) {
    case LeafKind::plain: return TextValue(found.leaf->text);
    case LeafKind::linked: return TextValue(linkedText(*found.leaf, 0));
    // The LeafFunction holds a shared_ptr to this table, so it stays usable after the caller drops
    // its own pointer. It takes the plural language of the table that held the leaf, so an English
    // fallback leaf uses English plural rules.
    default: return TextValue(LeafFunction(shared_from_this(), found.leaf, found.table->pluralLanguage()));
  }
}

// Joins segments in order. A parameter adds nothing when its name is not in args, or when args is
// null, as for links and rich content. A link resolves through findLeaf, so a link inside an
// English leaf still finds the locale's own target first. A missing target shows its key, a linked
// target recurses one level deeper, and a target of any other kind adds nothing.
QString Translations::resolveSegments(const TextSegments& segments, const TextArgs* args, int depth) const {
  QString out;
  for (const auto& segment : segments) {
    switch (segment.type) {
      case TextSegment::Type::literal: out += segment.text; break;
      case TextSegment::Type::parameter:
        if (args) {
          auto it = args->find(QString::fromStdString(segment.name));
          if (it != args->end()) out += it->second.text();
        }
        break;
      case TextSegment::Type::link: {
        // Depths 0 to 7 follow links; a linked leaf reached at depth 8 still adds its literals,
        // but its own links add nothing.
        if (depth >= kMaxLinkDepth) break;
        const Found target = findLeaf(segment.name);
        if (!target.leaf)
          out += keyText(segment.name);
        else if (target.leaf->kind == LeafKind::plain)
          out += target.leaf->text;
        else if (target.leaf->kind == LeafKind::linked)
          out += linkedText(*target.leaf, depth + 1);
        break;
      }
    }
  }
  return out;
}

QString Translations::linkedText(const TextLeaf& leaf, int depth) const { return resolveSegments(leaf.segments, nullptr, depth); }

QString Translations::callFormat(const TextLeaf& leaf, const TextArgs& args) const {
  QStringList given;
  for (const auto& [name, value] : args) given << name;
  checkNames(leaf, given);
  return resolveSegments(leaf.segments, &args, 0);
}

QString Translations::callPlural(const TextLeaf& leaf, const QString& language, const TextArgs& args) const {
  QStringList given;
  for (const auto& [name, value] : args) given << name;
  checkNames(leaf, given);
  // The count comes from the argument named "n"; a string or bool there throws through
  // badArguments.
  const TextArg& n = args.at(QStringLiteral("n"));
  const std::optional<double> count = n.number();
  if (!count) badArguments(leaf, QStringLiteral("\"n\" must be a number"));
  // One flag per form slot tells the selector which forms this leaf defines; the slot index is the
  // PluralForm value used to read the chosen form below.
  std::array<bool, 6> present{};
  for (size_t f = 0; f < present.size(); ++f) present[f] = leaf.forms[f].has_value();
  const std::optional<PluralForm> form = selectPluralForm(language, *count, present);
  // When no form is selected, the count's own text is shown, e.g. "3" for n = 3.
  if (!form) return n.text();
  return resolveSegments(*leaf.forms[static_cast<size_t>(*form)], &args, 0);
}

// Empty builders are rejected by name before the name check. Each segment's content is resolved
// without arguments, so links resolve but parameters add nothing. Segments without a builder
// become plain spans; the others take the span their builder returns, including its builder and
// data fields.
RichText Translations::callRich(const TextLeaf& leaf, const SpanBuilders& builders) const {
  QStringList given;
  for (const auto& [name, builder] : builders) {
    if (!builder) badArguments(leaf, QStringLiteral("span builder \"%1\" is empty").arg(name));
    given << name;
  }
  checkNames(leaf, given);
  RichText result;
  for (const auto& segment : leaf.rich) {
    const QString words = resolveSegments(segment.content, nullptr, 0);
    if (segment.builder.isEmpty())
      result.children.push_back(TextSpan{words, {}, {}});
    else
      result.children.push_back(builders.at(segment.builder)(words));
  }
  return result;
}

// Any leaf kind other than plain or linked shows the key too, so textOf on a plural leaf returns
// its dotted key.
QString Translations::textOf(std::string_view key) const {
  const Found found = findLeaf(key);
  if (!found.leaf) return keyText(key);
  if (found.leaf->kind == LeafKind::plain) return found.leaf->text;
  if (found.leaf->kind == LeafKind::linked) return linkedText(*found.leaf, 0);
  return keyText(key);
}

QString Translations::formatOf(std::string_view key, const TextArgs& args) const {
  const Found found = findLeaf(key);
  if (!found.leaf) return keyText(key);
  // A non-parameterised leaf defers to textOf: a plain leaf gives its text and ignores args, while
  // a plural or rich leaf shows its key.
  if (found.leaf->kind != LeafKind::parameterised) return textOf(key);
  return callFormat(*found.leaf, args);
}

QString Translations::pluralOf(std::string_view key, const TextArg& n) const {
  const Found found = findLeaf(key);
  if (!found.leaf) return keyText(key);
  if (found.leaf->kind != LeafKind::plural) return textOf(key);
  // n is passed as the only argument, so a plural leaf that declares any other parameter fails the
  // name check with "missing argument".
  return callPlural(*found.leaf, found.table->pluralLanguage(), TextArgs{{QStringLiteral("n"), n}});
}

RichText Translations::richOf(std::string_view key, const SpanBuilders& builders) const {
  const Found found = findLeaf(key);
  // A missing or non-rich key yields one plain span that carries textOf's result, either the
  // stored text or the key itself.
  if (!found.leaf || found.leaf->kind != LeafKind::rich) return RichText{{TextSpan{textOf(key), {}, {}}}};
  return callRich(*found.leaf, builders);
}

}  // namespace vexmora
