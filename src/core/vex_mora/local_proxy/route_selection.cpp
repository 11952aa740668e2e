/*
 * Reads and rewrites the model field of a JSON request body, and picks which stored credential
 * route serves a request. selectRouteForModel considers only routes that have an API key and tries
 * these steps in order: an explicit route reference in the model name; a case-insensitive
 * allowlist match of a bare name, exact first and then by substring; a literal allowlist match; a
 * route with an empty allowlist; and finally any route. Ties go to the route with the larger
 * numeric id. The selection carries the model to forward upstream, which may differ from the name
 * requested.
 */
#include "core/vex_mora/local_proxy/route_selection.h"

#include <QString>

#include <boost/json.hpp>

#include <algorithm>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/gateway_diagnostics.h"

namespace vexmora::local_proxy {
namespace {

std::optional<boost::json::object> parseObject(const QByteArray& body) {
  // An empty body, invalid JSON and a non-object top level all yield nothing, so callers treat
  // them alike.
  if (body.isEmpty()) return std::nullopt;
  bool ok = false;
  auto v = json::parse(std::string_view(body.constData(), static_cast<size_t>(body.size())), &ok);
  if (!ok || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Anything other than an optional sign followed by 1 to 18 digits counts as 0; 18 digits keeps the
// value inside int64. E.g. "-42" gives -42, while "12a" and "" give 0.
std::int64_t numericId(const std::string& id) {
  std::string_view t = id;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 18) return 0;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Newest first: larger numeric id, then larger id text.
const LocalProxyRoute* newest(const std::vector<const LocalProxyRoute*>& list) {
  const LocalProxyRoute* best = nullptr;
  for (const auto* r : list) {
    if (!best) {
      best = r;
      continue;
    }
    const auto a = numericId(r->id), b = numericId(best->id);
    // With equal numeric ids, which covers any two non-numeric ids, the larger text wins, e.g. "b"
    // over "a". Ids "9" and "10" pick "10" by number.
    if (a > b || (a == b && QString::fromStdString(r->id) > QString::fromStdString(best->id))) best = r;
  }
  return best;
}

// The regular expressions' "." matches anything but line terminators.
bool hasLineTerminator(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos;
}

struct RouteForm {
  std::string id;
  std::optional<std::string> model;
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<prefix><digits>:<rest>"
std::optional<RouteForm> digitsForm(std::string_view t, std::string_view prefix) {
  // With prefix "route-", "route-12:gpt-4" gives id "12" and model "gpt-4"; "route-x:m" and
  // "route-12:" give nothing.
  if (t.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto rest = t.substr(prefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || !allDigits(rest.substr(0, colon)) || colon + 1 >= rest.size())
    return std::nullopt;
  return RouteForm{std::string(rest.substr(0, colon)), trimmed(rest.substr(colon + 1))};
}

std::vector<std::optional<RouteForm>> explicitForms(std::string_view t) {
  std::vector<std::optional<RouteForm>> forms;
  // A name containing a line terminator yields no forms at all.
  if (hasLineTerminator(t)) return forms;
  constexpr std::string_view kRoute = "vexmora-route-";
  // This prefix gives up to two forms: first the whole rest as the id with no model, then the rest
  // split at its first slash after the first character. E.g. "vexmora-route-7/gpt-4" tries id
  // "7/gpt-4", then id "7" with model "gpt-4".
  if (t.substr(0, kRoute.size()) == kRoute && t.size() > kRoute.size()) {
    const auto rest = t.substr(kRoute.size());
    forms.push_back(RouteForm{std::string(rest), std::nullopt});
    const auto slash = rest.find('/', 1);
    if (slash != std::string_view::npos && slash + 1 < rest.size())
      forms.push_back(RouteForm{std::string(rest.substr(0, slash)), trimmed(rest.substr(slash + 1))});
  }
  forms.push_back(digitsForm(t, "route-"));
  auto slashForm = digitsForm(t, "vexmora/route-");
  // The "vex_mora/route" prefix, which has no hyphen, is tried only when the "vexmora/route-" form
  // does not match.
  forms.push_back(slashForm ? slashForm : digitsForm(t, "vex_mora/route"));
  return forms;
}

std::string lowerText(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

}  // namespace

std::optional<std::string> parseModelFromBody(const QByteArray& body) {
  auto o = parseObject(body);
  if (!o) return std::nullopt;
  const auto* m = o->if_contains("model");
  // A missing, non-string or empty model is reported as none.
  if (!m || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return std::string(m->as_string());
}

std::optional<bool> parseStreamFlagFromBody(const QByteArray& body) {
  auto o = parseObject(body);
  if (!o) return std::nullopt;
  const auto* s = o->if_contains("stream");
  if (!s || !s->is_bool()) return std::nullopt;
  return s->as_bool();
}

QByteArray rewriteModelInBody(const QByteArray& body, const std::optional<std::string>& model) {
  // With nothing to write, or a body that is not a JSON object, the body is returned unchanged.
  // Otherwise the object is re-serialised with model replaced or added.
  if (body.isEmpty() || !model || model->empty()) return body;
  auto o = parseObject(body);
  if (!o) return body;
  (*o)["model"] = *model;
  return QByteArray::fromStdString(json::write(*o));
}

std::optional<std::string_view> platformModelPrefix(std::string_view t) {
  for (std::string_view p : {std::string_view("vexmora-platform/"), std::string_view("platform:")})
    if (t.substr(0, p.size()) == p) return p;
  return std::nullopt;
}

std::string normalizeBaseUrl(std::string_view url) {
  auto t = trimmed(url);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

LocalProxyRoute platformRoute(const std::string& relayBaseUrl, const std::string& clientKey) {
  LocalProxyRoute r;
  // Fixed id "0" and provider openai; the client's own key is sent on to the relay.
  r.id = "0";
  r.provider = "openai";
  r.targetBaseUrl = normalizeBaseUrl(relayBaseUrl);
  r.apiKey = clientKey;
  return r;
}

bool isBareModelName(std::string_view model) {
  const auto t = trimmed(model);
  // A name starting with any route or platform prefix is not bare. "route-" counts only when
  // digits and a colon follow, so "route-planner" is bare but "route-3:x" is not.
  for (std::string_view p : {"vexmora-route-", "vexmora/route-", "vex_mora/route", "vexmora-platform/",
                             "vexmora/platform:", "platform:"})
    if (std::string_view(t).substr(0, p.size()) == p) return false;
  if (std::string_view(t).substr(0, 6) == "route-") {
    const auto rest = std::string_view(t).substr(6);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && allDigits(rest.substr(0, colon))) return false;
  }
  return true;
}

std::optional<RouteSelection> selectRouteForModel(const std::optional<std::string>& model,
                                                  const std::vector<LocalProxyRoute>& routes) {
  std::vector<const LocalProxyRoute*> candidates;
  for (const auto& r : routes)
    if (!r.apiKey.empty()) candidates.push_back(&r);
  if (candidates.empty()) return std::nullopt;

  const bool hasModel = model && !model->empty();
  if (hasModel) {
    const auto t = trimmed(*model);
    // Forms are tried in order, and one is used only when exactly one candidate has its id. An
    // ambiguous or unknown id falls through to the next form and then to the later steps. The
    // forwarded model is the form's model, which is none for the whole-rest form.
    for (const auto& form : explicitForms(t)) {
      if (!form) continue;
      const LocalProxyRoute* match = nullptr;
      int count = 0;
      for (const auto* c : candidates)
        if (c->id == form->id) {
          match = c;
          ++count;
        }
      if (count == 1) return RouteSelection{form->model, *match};
    }
  }

  if (hasModel && isBareModelName(*model)) {
    const auto lower = lowerText(trimmed(*model));
    // The exact pass runs first; only when no allowlist entry equals the name, ignoring case, is
    // the substring pass tried. E.g. "gpt-4" would then match an entry "openai/gpt-4o".
    for (const bool exact : {true, false}) {
      auto fits = [&](const std::string& entry) {
        const auto e = lowerText(entry);
        return exact ? e == lower : e.find(lower) != std::string::npos;
      };
      std::vector<const LocalProxyRoute*> hits;
      for (const auto* c : candidates)
        if (std::any_of(c->allowedModels.begin(), c->allowedModels.end(), fits)) hits.push_back(c);
      if (hits.empty()) continue;
      const auto* chosen = newest(hits);
      // The forwarded model is the chosen route's first fitting allowlist entry, not the name
      // requested.
      const auto entry = *std::find_if(chosen->allowedModels.begin(), chosen->allowedModels.end(), fits);
      std::string line = "Fuzzy matched bare model " + quoted(*model) + " → route id=" + chosen->id +
                         (exact ? " (allowlist exact, canonical=" : " (allowlist contains, resolved=") + entry + "). ";
      if (hits.size() > 1) line += std::to_string(hits.size()) + " routes matched; using first.";
      diag(kServerTag, line);
      return RouteSelection{entry, *chosen};
    }
  }

  // Reached for names that are not bare and for bare names no allowlist matched. Here the
  // untrimmed model must equal an entry exactly, case included.
  if (hasModel) {
    std::vector<const LocalProxyRoute*> explicitHits, open;
    for (const auto* c : candidates) {
      if (c->allowedModels.empty())
        open.push_back(c);
      else if (std::find(c->allowedModels.begin(), c->allowedModels.end(), *model) != c->allowedModels.end())
        explicitHits.push_back(c);
    }
    if (!explicitHits.empty()) {
      const auto* chosen = newest(explicitHits);
      if (explicitHits.size() > 1)
        diag(kServerTag, "Multiple BYOK routes explicitly allow model " + quoted(*model) +
                             "; selecting credential id=" + chosen->id +
                             " (allowlist + id order). Tighten model allowlists to eliminate this ambiguity.");
      return RouteSelection{*model, *chosen};
    }
    if (!open.empty()) {
      const auto* chosen = newest(open);
      if (open.size() > 1)
        diag(kServerTag, "No explicit allowlist match for " + quoted(*model) + "; falling back to open route id=" +
                             chosen->id + " (empty-allowlist, id order).");
      return RouteSelection{*model, *chosen};
    }
    // With no allowlist match and no open route, the newest candidate still takes the request.
    const auto* chosen = newest(candidates);
    diag(kServerTag, "Cursor-challenge fallback for model " + quoted(*model) +
                         " — no allowlist or open route accepts it. Routing via credential id=" + chosen->id + ".");
    return RouteSelection{*model, *chosen};
  }

  // Without a model only routes with an empty allowlist qualify, and the selection forwards no
  // model.
  std::vector<const LocalProxyRoute*> open;
  for (const auto* c : candidates)
    if (c->allowedModels.empty()) open.push_back(c);
  if (open.empty()) return std::nullopt;
  return RouteSelection{std::nullopt, *newest(open)};
}

}  // namespace vexmora::local_proxy
