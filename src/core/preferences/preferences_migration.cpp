/*
 * Upgrades the stored settings one version at a time, from the number in "preferences_version" up
 * to currentVersion. The new number is written after each step, so a run that stops part-way
 * resumes at the first unfinished step. Only the step from 0 to 1 does work: it rewrites old mode
 * names in place, moves two domain-strategy keys and the port key to new names, and deletes keys
 * that are no longer read. Steps from higher versions only raise the number.
 */
#include "core/preferences/preferences_migration.h"

#include <QElapsedTimer>

namespace vexmora {

PreferencesMigration::PreferencesMigration(std::shared_ptr<PreferenceStore> store)
    : InfraLogger("PreferencesMigration"), store_(std::move(store)) {}

QCoro::Task<void> PreferencesMigration::migrate() {
  auto store = store_;
  const auto& log = loggy();
  // A version of another kind is read as none stored: the steps it stands for are re-run.
  const qint64 version = store->getInt(QString::fromLatin1("preferences_version")).value_or(0);
  // A stored version above currentVersion passes this check, but the loop below does not run, so
  // nothing is changed.
  if (version == currentVersion) {
    log.debug("already using the latest version (v" + std::to_string(currentVersion) + ")");
    co_return;
  }
  QElapsedTimer stopwatch;
  stopwatch.start();
  log.debug("migrating from v[" + std::to_string(version) + "] to v[" + std::to_string(currentVersion) + "]");
  for (qint64 i = version; i < currentVersion; ++i) {
    log.debug("step [" + std::to_string(i) + "](v" + std::to_string(i + 1) + ")");
    if (i == 0) {
      PreferencesVersion1Migration step(store);
      co_await step.migrate();
    }
    // Writing the number after each step means a failure in a later step does not repeat the
    // earlier ones on the next start.
    co_await store->setInt(QString::fromLatin1("preferences_version"), i + 1);
  }
  log.debug("migration took [" + std::to_string(stopwatch.elapsed()) + "]ms");
}

PreferencesVersion1Migration::PreferencesVersion1Migration(std::shared_ptr<PreferenceStore> store)
    : InfraLogger("PreferencesVersion1Migration"), store_(std::move(store)) {}

// New names are returned unchanged, so running the step again does no harm; "tun" becomes "vpn".
QString PreferencesVersion1Migration::serviceMode(const QString& old) {
  if (old == "proxy" || old == "system-proxy" || old == "vpn") return old;
  if (old == "tun") return "vpn";
  return "system-proxy";  // "systemProxy" and anything unknown
}

// Example: "enable" becomes "prefer_ipv4" and "prefer" becomes "prefer_ipv6"; values already in
// the new form are kept.
QString PreferencesVersion1Migration::ipv6Mode(const QString& old) {
  if (old == "ipv4_only" || old == "prefer_ipv4" || old == "ipv6_only") return old;
  if (old == "enable") return "prefer_ipv4";
  if (old == "prefer") return "prefer_ipv6";
  if (old == "only") return "ipv6_only";
  return "ipv4_only";  // "disable" and anything unknown
}

QString PreferencesVersion1Migration::domainStrategy(const QString& old) {
  if (old == "ipv4_only" || old == "prefer_ipv4" || old == "ipv6_only") return old;
  if (old == "preferIpv6") return "prefer_ipv6";
  if (old == "preferIpv4") return "prefer_ipv4";
  if (old == "ipv4Only") return "ipv4_only";
  if (old == "ipv6Only") return "ipv6_only";
  // Returns empty text, which is then stored under the new key.
  return QString();  // "auto" and anything unknown
}

QCoro::Task<void> PreferencesVersion1Migration::migrate() {
  auto store = store_;
  const auto& log = loggy();

  // Rewrites the value under the same key only when getString yields a value.
  if (auto old = store->getString("service-mode")) {
    const QString next = serviceMode(*old);
    log.debug("changing service-mode from [" + old->toStdString() + "] to [" + next.toStdString() + "]");
    co_await store->setString("service-mode", next);
  }
  if (auto old = store->getString("ipv6-mode")) {
    const QString next = ipv6Mode(*old);
    log.debug("changing ipv6-mode from [" + old->toStdString() + "] to [" + next.toStdString() + "]");
    co_await store->setString("ipv6-mode", next);
  }
  co_await moveDomainStrategy("remote-domain-dns-strategy", "remote-dns-domain-strategy");
  co_await moveDomainStrategy("direct-domain-dns-strategy", "direct-dns-domain-strategy");
  if (auto port = store->getInt("localDns-port")) {
    log.debug("changing [localDns-port] to [direct-port]");
    // New key first: a failure in between must not lose the value.
    co_await store->setInt("direct-port", *port);
    co_await store->remove("localDns-port");
  }
  for (const char* key : {"execute-config-as-is", "enable-tun", "set-system-proxy", "cron_profiles_update"})
    co_await store->remove(QString::fromLatin1(key));
}

QCoro::Task<void> PreferencesVersion1Migration::moveDomainStrategy(QString from, QString to) {
  auto store = store_;
  const auto old = store->getString(from);
  if (!old) co_return;
  const QString next = domainStrategy(*old);
  loggy().debug("changing [" + from.toStdString() + "] = [" + old->toStdString() + "] to [" + to.toStdString() +
                "] = [" + next.toStdString() + "]");
  // The new key is written before the old one is removed, as with the port, so a failure in
  // between keeps the value.
  co_await store->setString(to, next);
  co_await store->remove(from);
}

}  // namespace vexmora
