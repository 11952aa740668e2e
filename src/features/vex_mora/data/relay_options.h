#pragma once
// The three switches of the cloud relay and the local gateway, kept as preferences:
//   "model_api_accepting_calls"          master switch (service option "global.model_api_accepting_calls")
//   "cloud_forwarding_globally_enabled"  service-wide cloud relay ("global.cloud_forwarding_globally_enabled")
//   "byok_allow_cloud_forwarding"        the user's own cloud relay (GetSelfCloudForwardingEnabled)
//
//   co_await syncGlobalRelayOptionsFromNewApi(dio, container);   // the first two, from "/api/option/"
//   container.read(effectiveVexMoraCloudRelayAllowedProvider)->value();   // all three on
//   VexMoraCloudRelayUnavailableToast(translations, home, site, master);
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>

#include "core/state/state_container.h"

namespace vexmora {

class NewApiDio;
class Translations;

// Never raises and never shows anything. A 401 turns the master switch off locally; an option
// that is absent or unreadable leaves its switch unchanged.
QCoro::Task<void> syncGlobalRelayOptionsFromNewApi(std::shared_ptr<NewApiDio> client, StateContainer& container);

// An option value as a switch: none for null/absent and for text that is no boolean word.
std::optional<bool> parseRelayOptionBool(const boost::json::value* value);

// True only while all three switches are on; follows them at once.
class EffectiveVexMoraCloudRelayAllowed : public QObject {
  Q_OBJECT
 public:
  explicit EffectiveVexMoraCloudRelayAllowed(StateContainer& container);
  bool value() const { return value_; }

 Q_SIGNALS:
  void changed(bool allowed);

 private:
  void recompute();
  StateContainer* container_;
  bool value_ = false;
};
extern const ProviderKey<EffectiveVexMoraCloudRelayAllowed> effectiveVexMoraCloudRelayAllowedProvider;

// The texts that explain a blocked cloud relay. home: the user's own switch, site: the
// service-wide one, master: the master switch.
QString VexMoraCloudRelayBlockedReasons(const Translations& translations, bool home, bool site, bool master);
QString VexMoraCloudRelayUnavailableToast(const Translations& translations, bool home, bool site, bool master);
QString VexMoraCloudRelayDesktopToolBanner(const Translations& translations, bool home, bool site, bool master);
QString VexMoraCloudRelayKeysWarningTitle(const Translations& translations, bool home, bool site, bool master);
QString VexMoraCloudRelayKeysWarningDescription(const Translations& translations, bool home, bool site, bool master);
// "" for no reasons; "，" between reasons for Chinese display languages, "; " otherwise.
QString JoinCloudRelayReasons(const Translations& translations, const QStringList& reasons);

}  // namespace vexmora
