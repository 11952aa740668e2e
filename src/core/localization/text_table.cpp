/*
 * Parses a locale's JSON data file and its authored companion into an immutable TextTable of
 * leaves in file order. Each member becomes a TextLeaf whose kind is chosen by the shape of its
 * value. Templates are split into literal, parameter and link segments. Main entries come first,
 * each null taking its text from the authored file at that position. Authored-only keys are
 * appended after them. Any malformed entry throws TextTableError naming the key, so a table is
 * either complete or not built.
 */
#include "core/localization/text_table.h"

#include <boost/json.hpp>

#include <functional>

#include "core/json/json_writer.h"

namespace vexmora {

const char* leafKindName(LeafKind kind) {
  switch (kind) {
    case LeafKind::plain: return "plain";
    case LeafKind::parameterised: return "parameterised";
    case LeafKind::plural: return "plural";
    case LeafKind::linked: return "linked";
    case LeafKind::rich: return "rich";
  }
  // Reached only for a value outside the enumerators.
  return "plain";
}

namespace {

namespace bj = boost::json;

QString toQString(bj::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Every parse error passes through here, so each message names its key.
[[noreturn]] void fail(const std::string& key, const std::string& why) {
  throw TextTableError("text table entry \"" + key + "\": " + why);
}

// Splits a text at {…} pairs whose inside `isSegment` accepts; any other brace stays literal.
TextSegments splitTemplate(const QString& text, TextSegment::Type segmentType,
                         const std::function<bool(const QString&)>& isSegment) {
  TextSegments segments;
  QString literal;
  qsizetype i = 0;
  while (i < text.size()) {
    if (text[i] == u'{') {
      // indexOf returns -1 when no closing brace exists, so close > i means one was found. An
      // unclosed '{' stays literal.
      const qsizetype close = text.indexOf(u'}', i + 1);
      if (close > i) {
        // Example with the parameter name: "Hello {name}!" yields literal "Hello ", parameter
        // name, then literal "!". "{other}" stays literal text when other is not accepted.
        const QString inner = text.mid(i + 1, close - i - 1);
        if (isSegment(inner)) {
          // Pending literal text is flushed first, so no empty literal segment is ever produced.
          if (!literal.isEmpty()) segments.push_back({TextSegment::Type::literal, literal, {}});
          literal.clear();
          segments.push_back({segmentType, {}, inner.toStdString()});
          i = close + 1;
          continue;
        }
      }
    }
    literal += text[i];
    ++i;
  }
  if (!literal.isEmpty()) segments.push_back({TextSegment::Type::literal, literal, {}});
  return segments;
}

bool looksLikeKey(const QString& inner) {
  // A link needs a dot and only letters, digits, dots or underscores. "common.appTitle" qualifies,
  // while "n" and "a b.c" do not.
  if (!inner.contains(u'.')) return false;
  for (QChar c : inner)
    if (!(c.isLetterOrNumber() || c == u'.' || c == u'_')) return false;
  return true;
}

TextSegments linkSegments(const QString& text) { return splitTemplate(text, TextSegment::Type::link, looksLikeKey); }

const bj::string& requireString(const bj::value& v, const std::string& key, const char* what) {
  if (!v.is_string()) fail(key, std::string(what) + " must be a text");
  return v.get_string();
}

TextLeaf parseLeaf(const std::string& key, const bj::value& v) {
  TextLeaf leaf;
  leaf.key = key;
  // A bare string is plain text that is not split, so its braces are kept verbatim.
  if (v.is_string()) {
    leaf.text = toQString(v.get_string());
    return leaf;
  }
  if (!v.is_object()) fail(key, "unsupported value");
  const bj::object& o = v.get_object();
  // The keys are checked in the order params, plural, linked, rich. The first one found decides
  // the kind, and the other members of the object are ignored.
  if (const auto* params = o.if_contains("params")) {
    leaf.kind = LeafKind::parameterised;
    // params must be a non-empty array of strings.
    if (!params->is_array() || params->get_array().empty()) fail(key, "\"params\" must list the parameters");
    for (const auto& p : params->get_array()) leaf.parameters << toQString(requireString(p, key, "a parameter"));
    const auto* text = o.if_contains("text");
    if (!text) fail(key, "parameterised text without \"text\"");
    const QStringList names = leaf.parameters;
    // Only listed names become parameters. Any other braced word stays literal.
    leaf.segments = splitTemplate(toQString(requireString(*text, key, "\"text\"")), TextSegment::Type::parameter,
                                [&names](const QString& inner) { return names.contains(inner); });
    return leaf;
  }
  if (const auto* forms = o.if_contains("plural")) {
    leaf.kind = LeafKind::plural;
    // A plural leaf always has the single parameter n.
    leaf.parameters << QStringLiteral("n");
    if (!forms->is_object() || forms->get_object().empty()) fail(key, "\"plural\" must map forms to texts");
    for (const auto& [name, form] : forms->get_object()) {
      // The table's size serves as the "not found" marker.
      size_t index = kPluralFormNames.size();
      for (size_t f = 0; f < kPluralFormNames.size(); ++f)
        if (name == kPluralFormNames[f]) index = f;
      if (index == kPluralFormNames.size()) fail(key, "unknown plural form \"" + std::string(name) + "\"");
      // Forms not listed stay empty optionals. An empty text such as "zero": "" still makes the
      // form present, with no segments.
      leaf.forms[index] = splitTemplate(toQString(requireString(form, key, "a plural form")),
                                        TextSegment::Type::parameter,
                                        [](const QString& inner) { return inner == u"n"; });
    }
    return leaf;
  }
  if (const auto* linked = o.if_contains("linked")) {
    leaf.kind = LeafKind::linked;
    leaf.segments = linkSegments(toQString(requireString(*linked, key, "\"linked\"")));
    return leaf;
  }
  if (const auto* rich = o.if_contains("rich")) {
    leaf.kind = LeafKind::rich;
    if (!rich->is_array() || rich->get_array().empty()) fail(key, "\"rich\" must list its segments");
    for (const auto& segment : rich->get_array()) {
      if (segment.is_string()) {
        // A plain string segment has an empty builder, and its text may still link other keys.
        leaf.rich.push_back({{}, linkSegments(toQString(segment.get_string()))});
        continue;
      }
      // Each object segment must hold exactly one member, mapping a builder name to its text.
      if (!segment.is_object() || segment.get_object().size() != 1) fail(key, "a rich segment is a text or {builder: text}");
      const auto& [builder, text] = *segment.get_object().begin();
      const QString name = toQString(builder);
      if (name.isEmpty()) fail(key, "a span builder needs a name");
      // A builder used several times is listed once, in order of first use.
      if (!leaf.parameters.contains(name)) leaf.parameters << name;
      leaf.rich.push_back({name, linkSegments(toQString(requireString(text, key, "a span text")))});
    }
    return leaf;
  }
  // The value is an object with none of the four recognised keys.
  fail(key, "unsupported value");
}

bj::object parseObject(std::string_view json, const char* which) {
  bool ok = false;
  bj::value v = vexmora::json::parse(json, &ok);
  // Unparseable input or a non-object top level, such as an array, is rejected.
  if (!ok || !v.is_object()) throw TextTableError(std::string(which) + " is not a JSON object");
  return std::move(v.get_object());
}

}  // namespace

std::shared_ptr<const TextTable> TextTable::parse(std::string_view mainJson, std::string_view authoredJson,
                                                  QString pluralLanguage, bool authoredMustBePlaced) {
  const bj::object main = parseObject(mainJson, "text table");
  // An empty authored view means no authored entries. A non-empty one must be an object.
  const bj::object authored = authoredJson.empty() ? bj::object() : parseObject(authoredJson, "authored text table");

  auto table = std::shared_ptr<TextTable>(new TextTable());
  table->pluralLanguage_ = std::move(pluralLanguage);
  auto add = [&table](TextLeaf leaf) {
    // index_ maps each key to its position in leaves_, and a key may be added only once.
    if (table->index_.count(leaf.key)) fail(leaf.key, "listed twice");
    table->index_.emplace(leaf.key, table->leaves_.size());
    table->leaves_.push_back(std::move(leaf));
  };
  for (const auto& [k, v] : main) {
    const std::string key(k);
    // A null in the main file takes its text from the authored file and holds this place in the
    // order.
    if (v.is_null()) {
      const auto* text = authored.if_contains(k);
      if (!text || text->is_null()) fail(key, "no text in the main or the authored file");
      TextLeaf leaf = parseLeaf(key, *text);
      leaf.authored = true;
      add(std::move(leaf));
    } else {
      // A key with a text in both files is rejected.
      if (authored.contains(k)) fail(key, "has a text in both files");
      add(parseLeaf(key, v));
    }
  }
  for (const auto& [k, v] : authored) {
    // Keys already placed by a null in the main file are skipped.
    if (main.contains(k)) continue;
    // Outside the base table, authored keys the main file lacks are appended at the end.
    if (authoredMustBePlaced) fail(std::string(k), "authored text for a key the table does not list");
    TextLeaf leaf = parseLeaf(std::string(k), v);
    leaf.authored = true;
    add(std::move(leaf));
  }
  return table;
}

const TextLeaf* TextTable::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  // The pointer stays valid for the table's lifetime, since leaves_ does not change after parse.
  // An unknown key gives nullptr.
  return it == index_.end() ? nullptr : &leaves_[it->second];
}

}  // namespace vexmora
