/*
 * Sets up a signed-in console over the fake service from ServiceFixture: SetUp stores the English
 * locale, builds a state container and signs in as "42". The container's console options, gateway
 * port, relay-key cache and bug reporter are the recording objects defined here. The gateway port
 * and the serve helper write to one EventLog, so a test can assert the order of service requests
 * and key or route calls. Pauses and bug reports are collected in waits and bugs.
 */
#pragma once
// The signed-in console over the fake service: English texts, a recording gateway port and
// relay-key cache, recorded pauses and bug reports, and one ordered log of what reached the
// service, the gateway and the keychain.
#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/localization/locale_preferences.h"
#include "core/localization/table_source.h"
#include "core/localization/translations.h"
#include "core/vex_mora/byok/byok_credential_manager.h"
#include "core/vex_mora/byok/byok_gateway_port.h"
#include "features/vex_mora/data/console_state.h"
#include "features/vex_mora/data/vex_mora_console_repository.h"
#include "core/vex_mora/new_api_envelope.h"
#include "service_fixture.h"

namespace vexmora::test {

// What happened, in order, across the service and the gateway.
class EventLog {
 public:
  // Every accessor takes the mutex, so service handlers and port calls can append without any
  // outside locking.
  void add(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so the caller can read it while new events keep arriving.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The gateway's key storage and route refresh, in memory. Failures can be switched on per call.
class RecordingGatewayPort : public ByokGatewayPort {
 public:
  explicit RecordingGatewayPort(EventLog& log) : log_(&log) {}

  // Reads are not logged, so only writes and route refreshes appear in the event log.
  QCoro::Task<std::optional<std::string>> getLocalKey(std::int64_t id, std::string provider) override {
    auto it = secrets.find(name(id, provider));
    std::optional<std::string> found;
    if (it != secrets.end()) found = it->second;
    co_return found;
  }
  // The call is logged before the failure switch is checked, so a failed store still shows in the
  // log but leaves secrets unchanged.
  QCoro::Task<void> storeLocalKey(std::string secret, std::int64_t id, std::string provider) override {
    log_->add("storeLocalKey " + name(id, provider));
    if (failStore) throw std::runtime_error("keychain locked");
    secrets[name(id, provider)] = secret;
    co_return;
  }
  QCoro::Task<void> removeLocalKey(std::int64_t id, std::string provider) override {
    log_->add("removeLocalKey " + name(id, provider));
    if (failRemove) throw std::runtime_error("keychain locked");
    secrets.erase(name(id, provider));
    co_return;
  }
  QCoro::Task<void> registerServiceKey(std::string key) override {
    log_->add("registerServiceKey");
    registered.push_back(key);
    co_return;
  }
  // Logs the credential count, then either throws when failRefresh is set or keeps the list and
  // answers the count as the number of routes.
  QCoro::Task<int> refreshRoutes(std::vector<boost::json::object> credentials) override {
    log_->add("refreshRoutes " + std::to_string(credentials.size()));
    if (failRefresh) throw std::runtime_error("bind failed");
    refreshedWith.push_back(credentials);
    co_return static_cast<int>(credentials.size());
  }

  // The whole name is lowercased, so provider "OpenAI" with id 7 gives
  // "byok_local_secret_openai_7", the same key for any provider case.
  static std::string name(std::int64_t id, const std::string& provider) {
    return QString::fromStdString("byok_local_secret_" + provider + "_" + std::to_string(id)).toLower().toStdString();
  }

  // Keyed by name(id, provider).
  std::map<std::string, std::string> secrets;
  std::vector<std::string> registered;
  std::vector<std::vector<boost::json::object>> refreshedWith;
  bool failStore = false;
  bool failRemove = false;
  bool failRefresh = false;

 private:
  // Not owned; the fixture declares events before gateway, so the log outlives the port.
  EventLog* log_;
};

// The chat's relay-key cache: the normal form and the writes it was asked for.
class RecordingRelayKeyCache : public VexMoraRelayKeyCache {
 public:
  // Trims the key and adds "sk-" unless the prefix is already there in any case: "abc" becomes
  // "sk-abc", " SK-x " becomes "SK-x", and blank text stays empty.
  std::string normalize(const std::string& key) const override {
    const QString t = QString::fromStdString(key).trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1String("sk-"), Qt::CaseInsensitive)) return t.toStdString();
    return "sk-" + t.toStdString();
  }
  QCoro::Task<void> persist(std::string key) override {
    persisted.push_back(key);
    co_return;
  }
  std::vector<std::string> persisted;
};

// One reported error: where it came from, the label it was reported with, and the error's text.
struct BugRecord {
  VexMoraSentryDomain domain;
  std::string label;
  std::string error;
};

class ConsoleFixture : public ServiceFixture {
 public:
  // The locale is stored before the container is built so that the console reads English texts.
  void SetUp() override {
    ServiceFixture::SetUp();
    sync(store->setString("locale", "en"));
    container = makeConsoleContainer();
    signIn("42");
  }

  // Drops the old container first, then builds a new one with the recording doubles installed.
  // Repeated calls get a fresh container but share the same gateway, cache, waits and bugs.
  std::unique_ptr<StateContainer> makeConsoleContainer() {
    container.reset();
    auto c = makeContainer();
    auto options = std::make_shared<VexMoraConsoleRepositoryOptions>();
    // Records the requested pause and returns at once, so retry tests run without real delays and
    // can still check the pause lengths.
    options->wait = [this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
      waits.push_back(ms);
      co_return;
    };
    options->reportBug = reporter();
    c->set(vexMoraConsoleRepositoryOptionsProvider, options);
    c->set<ByokGatewayPort>(byokGatewayPortProvider, gateway);
    c->set<VexMoraRelayKeyCache>(vexMoraRelayKeyCacheProvider, relayCache);
    c->set(byokBugReporterProvider, std::make_shared<VexMoraBugReporter>(reporter()));
    return c;
  }

  // Each report is stored with its label and the error turned into text.
  VexMoraBugReporter reporter() {
    return [this](VexMoraSentryDomain domain, std::exception_ptr error, const std::string& label) {
      bugs.push_back({domain, label, textOf(error)});
    };
  }

  // Reads the repository from the current container on every call, so it follows container
  // replacements.
  std::shared_ptr<VexMoraConsoleRepository> repo() {
    return sync(container->read(vexMoraConsoleRepositoryProvider)->repository());
  }

  // Answers `body` and notes "METHOD /path" in the event log.
  void serve(const std::string& methodAndPath, int status, const std::string& body) {
    // The route, status and body are captured by value, so the handler does not depend on this
    // call's arguments.
    service.on(methodAndPath, [this, methodAndPath, status, body](const FakeRequest&) {
      events.add(methodAndPath);
      return FakeResponse::json(status, body);
    });
  }

  // The source is a function-local static, created once per process and shared by every call.
  static std::shared_ptr<const Translations> english() {
    static TextTableSource source;
    return Translations::create(AppLocale::en, source.load(AppLocale::en));
  }
  // A display language with its own table over English.
  static std::shared_ptr<const Translations> localised(AppLocale locale, const std::string& json) {
    // The given JSON is parsed as the display language's table, and the English table from the
    // source is passed after it.
    static TextTableSource source;
    return Translations::create(locale, TextTable::parse(json, {}, "zh", false), source.load(AppLocale::en));
  }

  static boost::json::value parsed(const std::string& text) { return boost::json::parse(text); }

  // Declared before gateway, which keeps a pointer to it, so it is constructed first and destroyed
  // last.
  EventLog events;
  std::shared_ptr<RecordingGatewayPort> gateway = std::make_shared<RecordingGatewayPort>(events);
  std::shared_ptr<RecordingRelayKeyCache> relayCache = std::make_shared<RecordingRelayKeyCache>();
  std::vector<std::chrono::milliseconds> waits;
  std::vector<BugRecord> bugs;
};

}  // namespace vexmora::test
