/*
 * Keeps the cloud relay switches in the preference container in step with the service and turns
 * their combined state into user-facing text. syncGlobalRelayOptionsFromNewApi reads the service's
 * option list and writes the master and service-wide switches. EffectiveVexMoraCloudRelayAllowed
 * listens to those two and the user's own switch, and publishes their AND through a provider. The
 * text helpers take the three switch values and pick or join translated messages from the
 * cloudRelay group of the service texts.
 */
#include "features/vex_mora/data/relay_options.h"

#include <boost/json.hpp>

#include "core/localization/translations.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/new_api_dio.h"
#include "features/vex_mora/data/vex_mora_console_repository.h"

namespace vexmora {
namespace {

// Matched exactly against each option's "key"; every other option in the list is ignored.
constexpr char kMasterOption[] = "global.model_api_accepting_calls";
constexpr char kSiteWideOption[] = "global.cloud_forwarding_globally_enabled";

// The result is a reference into the table, so every caller keeps the shared_ptr in a local for as
// long as it uses the group.
const TranslationGroup& cloudRelayTexts(const std::shared_ptr<const Translations>& table) {
  return table->pages().group("vexMoraAccount").group("byok").group("cloudRelay");
}

// True only when the user's own switch is the single one off, e.g. (false, true, true); the keys
// warning then uses its dedicated personal-off texts instead of a list of reasons.
bool onlyHomeOff(bool home, bool site, bool master) { return !home && site && master; }

}  // namespace

std::optional<bool> parseRelayOptionBool(const boost::json::value* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_bool()) return value->get_bool();
  // 0 gives false and any other number, 0.5 included, gives true.
  if (value->is_number()) return value->to_number<double>() != 0.0;
  // Strings and any other remaining type are read as text and then trimmed and lowercased, so "
  // Yes " becomes true, a blank string false, and "maybe" none.
  const QString text = QString::fromStdString(VexMoraJsonText(*value)).trimmed().toLower();
  if (text.isEmpty()) return false;
  if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes")) return true;
  if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no")) return false;
  return std::nullopt;
}

QCoro::Task<void> syncGlobalRelayOptionsFromNewApi(std::shared_ptr<NewApiDio> client, StateContainer& container) {
  // The container is reached through a plain pointer after each suspension, so it must outlive the
  // task.
  StateContainer* c = &container;
  try {
    const http::HttpResponse response = co_await client->get(QStringLiteral("/api/option/"));
    // The master switch is read before the status check because a 401 writes it directly.
    auto master = c->read(Preferences::modelApiAcceptingCalls);
    if (response.statusCode == 401) {
      // Writes only when the switch is on, so a 401 with the switch already off causes no update.
      if (master->state()) co_await master->update(false);
      co_return;
    }
    const std::optional<boost::json::object> body = NewApiDecodeJsonObject(response.data);
    // An undecodable body, a failed envelope or a "data" that is not an array leaves both switches
    // untouched.
    if (!body) co_return;
    const NewApiEnvelope envelope = NewApiEnvelope::FromObject(*body);
    const boost::json::array* options = envelope.DataArray();
    if (!envelope.success || !options) co_return;

    std::optional<bool> masterValue;
    std::optional<bool> siteWideValue;
    for (const auto& element : *options) {
      const boost::json::object* option = element.if_object();
      if (!option) continue;
      const std::string key = VexMoraTextOrEmpty(*option, "key");
      const std::optional<bool> value = parseRelayOptionBool(option->if_contains("value"));
      // Entries whose value is not a recognised boolean are skipped; if a key occurs twice, the
      // last readable entry wins.
      if (!value) continue;
      if (key == kMasterOption) masterValue = value;
      if (key == kSiteWideOption) siteWideValue = value;
    }
    // If writing the master switch reports failure, the service-wide value is not applied either;
    // when the list has no master entry, the service-wide switch is still written.
    if (masterValue && !co_await master->update(*masterValue)) co_return;
    if (siteWideValue) co_await c->read(Preferences::cloudForwardingGloballyEnabled)->update(*siteWideValue);
  } catch (...) {
    // Transport, 5xx: the switches keep their last values.
  }
}

EffectiveVexMoraCloudRelayAllowed::EffectiveVexMoraCloudRelayAllowed(StateContainer& container)
    : container_(&container) {
  // A change to any of the three preferences runs recompute, which re-reads all three instead of
  // using the signalled value.
  for (const auto* key : {&Preferences::byokAllowCloudForwarding, &Preferences::cloudForwardingGloballyEnabled,
                          &Preferences::modelApiAcceptingCalls})
    connect(container.read(*key).get(), &PreferencesNotifierBase::stateChanged, this,
            &EffectiveVexMoraCloudRelayAllowed::recompute);
  // Seeded directly without emitting changed, so listeners connected after construction start from
  // value().
  value_ = container.read(Preferences::byokAllowCloudForwarding)->state() &&
           container.read(Preferences::cloudForwardingGloballyEnabled)->state() &&
           container.read(Preferences::modelApiAcceptingCalls)->state();
}

void EffectiveVexMoraCloudRelayAllowed::recompute() {
  const bool next = container_->read(Preferences::byokAllowCloudForwarding)->state() &&
                    container_->read(Preferences::cloudForwardingGloballyEnabled)->state() &&
                    container_->read(Preferences::modelApiAcceptingCalls)->state();
  // Emits only on a real transition: e.g. the master switch turning off while the site switch is
  // already off leaves false unchanged, and nothing is emitted.
  if (next == value_) return;
  value_ = next;
  Q_EMIT changed(next);
}

// The last lambda renders the current value as the text "true" or "false".
const ProviderKey<EffectiveVexMoraCloudRelayAllowed> effectiveVexMoraCloudRelayAllowedProvider{
    "effectiveVexMoraCloudRelayAllowedProvider",
    [](StateContainer& c) { return std::make_shared<EffectiveVexMoraCloudRelayAllowed>(c); }, false,
    [](const EffectiveVexMoraCloudRelayAllowed& v) { return std::string(v.value() ? "true" : "false"); }};

QString JoinCloudRelayReasons(const Translations& translations, const QStringList& reasons) {
  if (reasons.isEmpty()) return QString();
  // Chinese is detected by a language code that begins with "zh", in any case.
  const QString language = QString::fromLatin1(appLocaleInfo(translations.locale()).languageCode).toLower();
  // For ["A", "B"] this gives "A; B", or "A，B" with no space for Chinese.
  return reasons.join(language.startsWith(QLatin1String("zh")) ? QStringLiteral("\uFF0C") : QStringLiteral("; "));
}

QString VexMoraCloudRelayBlockedReasons(const Translations& translations, bool home, bool site, bool master) {
  const auto table = VexMoraServiceTexts(translations);
  const TranslationGroup& g = cloudRelayTexts(table);
  // With all three switches on there is no reason to list, so the syncDelay text is returned in
  // place of reasons.
  if (home && site && master) return g.text("syncDelay");
  QStringList reasons;
  // Reasons always come in the order master, personal, site, whatever the argument order; e.g.
  // home and site off with master on yields the personal-off text, then the site-off text.
  if (!master) reasons << g.text("reasonModelApiOff");
  if (!home) reasons << g.text("reasonPersonalOff");
  if (!site) reasons << g.text("reasonSiteOff");
  return JoinCloudRelayReasons(translations, reasons);
}

QString VexMoraCloudRelayUnavailableToast(const Translations& translations, bool home, bool site, bool master) {
  // The joined reasons fill the "reasons" argument of the toast text; the banner and the general
  // keys description below are built the same way.
  const auto table = VexMoraServiceTexts(translations);
  return cloudRelayTexts(table).format(
      "unavailableToast", {{"reasons", VexMoraCloudRelayBlockedReasons(translations, home, site, master)}});
}

QString VexMoraCloudRelayDesktopToolBanner(const Translations& translations, bool home, bool site, bool master) {
  const auto table = VexMoraServiceTexts(translations);
  return cloudRelayTexts(table).format(
      "desktopToolBanner", {{"reasons", VexMoraCloudRelayBlockedReasons(translations, home, site, master)}});
}

QString VexMoraCloudRelayKeysWarningTitle(const Translations& translations, bool home, bool site, bool master) {
  const auto table = VexMoraServiceTexts(translations);
  return cloudRelayTexts(table).text(onlyHomeOff(home, site, master) ? "keysWarningTitlePersonalOff"
                                                                      : "keysWarningTitle");
}

QString VexMoraCloudRelayKeysWarningDescription(const Translations& translations, bool home, bool site, bool master) {
  const auto table = VexMoraServiceTexts(translations);
  // When only the personal switch is off, a fixed description is used and no reasons are
  // formatted.
  if (onlyHomeOff(home, site, master)) return cloudRelayTexts(table).text("keysWarningDescPersonalOff");
  return cloudRelayTexts(table).format(
      "keysWarningDesc", {{"reasons", VexMoraCloudRelayBlockedReasons(translations, home, site, master)}});
}

}  // namespace vexmora
