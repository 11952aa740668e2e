/*
 * Implements the credential manager's save, delete and route-refresh operations as free coroutines
 * over a Parts copy of the gateway port and bug reporter, plus the four screen flows that drive
 * them through a ByokCredentialFlowView. Create and update write to the service first, then store
 * the device secret, then rebuild the gateway's routes from the service's fresh list. Delete
 * removes the device secret first, then asks the service, and puts the secret back if the service
 * fails. The screen flows read the repository, translations and preferences from the
 * StateContainer and check isMounted after awaits, stopping once the view is gone.
 */
#include "core/vex_mora/byok/byok_credential_manager.h"

#include <boost/json.hpp>

#include "core/async/shared_task.h"
#include "core/diagnostics/diagnostics.h"
#include "core/localization/locale_preferences.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/new_api_envelope.h"
#include "features/vex_mora/data/console_state.h"

namespace vexmora {
namespace {

// Tag passed to diag with every message logged from this file.
constexpr std::string_view kTag = "ByokCredentialManager";

void say(const std::string& message) { diag(kTag, message); }

// Rethrows the captured exception only to classify it: service errors give their display text,
// other standard exceptions their what(), anything else a fixed fallback. It never throws itself,
// so the failure branches can call it freely.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NewApiServiceError& e) {
    return e.DisplayText();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Example: provider "acme" and id 7 give "acme credential 7".
std::string subject(const std::string& provider, std::int64_t id) {
  return provider + " credential " + std::to_string(id);
}

// The manager's members, copied into each operation so that it outlives the manager object.
struct Parts {
  std::shared_ptr<ByokGatewayPort> gateway;
  VexMoraBugReporter report;
};

// Lists the service's credentials and hands the whole list to the gateway, which rebuilds its
// routes and answers the route count. A failure in either step is logged and reported under the
// tag below and never rethrown, so callers can await this as their last step without guarding it.
QCoro::Task<void> refreshRoutes(Parts parts, std::shared_ptr<VexMoraConsoleRepository> repository) {
  std::exception_ptr failure;
  try {
    std::vector<boost::json::object> list = co_await repository->ListByokCredentials();
    const int routes = co_await parts.gateway->refreshRoutes(std::move(list));
    say("Refreshed proxy routes: " + std::to_string(routes));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    say("Failed to refresh proxy: " + errorText(failure));
    parts.report(VexMoraSentryDomain::byok, failure, "_refreshProxyIfNeeded");
  }
}

// The service write comes first; if it throws, the exception reaches the caller before any device
// secret is touched or routes are rebuilt.
QCoro::Task<boost::json::object> saveCredential(Parts parts, std::shared_ptr<VexMoraConsoleRepository> repository,
                                                boost::json::object credential, std::string secret, bool isUpdate) {
  boost::json::object saved;
  if (isUpdate)
    saved = co_await repository->UpdateByokCredential(credential);
  else
    saved = co_await repository->CreateByokCredential(credential);
  // An empty secret leaves the device copy as it was; this is how an update without a new secret
  // keeps the old one.
  if (!secret.empty()) {
    const std::string provider = VexMoraTextOrEmpty(credential, "provider");
    // An update reads the id from the submitted object, and a create reads it from the object the
    // service returned.
    const std::optional<std::int64_t> id =
        ByokReadCredentialId(isUpdate ? credential.if_contains("id") : saved.if_contains("id"));
    // Without a provider or a positive id no secret is stored, yet the save still succeeds and
    // routes are still refreshed.
    if (!provider.empty() && id && *id > 0) {
      std::exception_ptr failure;
      try {
        co_await parts.gateway->storeLocalKey(secret, *id, provider);
        say(std::string(isUpdate ? "Updated" : "Stored") + " local key for " + subject(provider, *id));
      } catch (...) {
        failure = std::current_exception();
      }
      // A failed local store is logged and reported but not raised, so the caller still receives
      // the saved object.
      if (failure) {
        say(std::string(isUpdate ? "Failed to update local key: " : "Failed to store local key: ") +
            errorText(failure));
        parts.report(VexMoraSentryDomain::byok, failure, isUpdate ? "update.storeLocalKey" : "create.storeLocalKey");
      }
    }
  }
  // Routes are rebuilt even when no secret was stored, so a mode or base-url change still reaches
  // the gateway.
  co_await refreshRoutes(parts, repository);
  co_return saved;
}

QCoro::Task<void> deleteCredentialEverywhere(Parts parts, std::shared_ptr<VexMoraConsoleRepository> repository,
                                             std::int64_t credentialId, std::string provider) {
  // Kept so that the secret can go back if the service keeps the credential.
  std::optional<std::string> previousSecret;
  // Best effort: a failed read only means no restore is possible later.
  try {
    previousSecret = co_await parts.gateway->getLocalKey(credentialId, provider);
  } catch (...) {
    previousSecret.reset();
  }

  // A failed local removal is reported but does not stop the service delete.
  std::exception_ptr localFailure;
  try {
    co_await parts.gateway->removeLocalKey(credentialId, provider);
    say("Deleted local key for " + subject(provider, credentialId));
  } catch (...) {
    localFailure = std::current_exception();
  }
  if (localFailure) {
    say("Failed to delete local key: " + errorText(localFailure));
    parts.report(VexMoraSentryDomain::byok, localFailure, "delete.deleteLocalKey");
  }

  std::exception_ptr serviceFailure;
  try {
    // Only a failure here reaches the caller.
    co_await repository->DeleteByokCredential(credentialId);
  } catch (...) {
    serviceFailure = std::current_exception();
  }
  // The restore runs only when a non-empty previous secret was read. The exception is held and
  // rethrown afterwards, so the awaited restore happens outside any catch handler, where co_await
  // is not allowed.
  if (serviceFailure) {
    if (previousSecret && !previousSecret->empty()) {
      std::exception_ptr restoreFailure;
      try {
        co_await parts.gateway->storeLocalKey(*previousSecret, credentialId, provider);
        say("Restored local key for " + subject(provider, credentialId) + " (delete refused by the service)");
      } catch (...) {
        restoreFailure = std::current_exception();
      }
      if (restoreFailure) {
        say("Failed to restore local key: " + errorText(restoreFailure));
        parts.report(VexMoraSentryDomain::byok, restoreFailure, "delete.restoreLocalKey");
      }
    }
    // The caller sees the service's error, never a restore error.
    std::rethrow_exception(serviceFailure);
  }
  // Reached only after a successful service delete.
  co_await refreshRoutes(parts, repository);
}

QCoro::Task<std::shared_ptr<VexMoraConsoleRepository>> currentRepository(StateContainer* c) {
  auto source = c->read(vexMoraConsoleRepositoryProvider);
  std::shared_ptr<VexMoraConsoleRepository> repository = co_await source->repository();
  co_return repository;
}

QCoro::Task<std::shared_ptr<const Translations>> currentTranslations(StateContainer* c) {
  auto notifier = c->read(translationsProvider);
  std::shared_ptr<const Translations> translations = co_await notifier->ready();
  co_return translations;
}

// Each row converts without failing, so the result has one entry per object, in list order.
std::vector<ByokCredentialInfo> infosOf(const std::vector<boost::json::object>& list) {
  std::vector<ByokCredentialInfo> infos;
  for (const auto& object : list) infos.push_back(ByokCredentialInfo::fromConsoleRow(object));
  return infos;
}

// Matches through the id's text form, so an id written as 17.0 never matches, and a row whose id
// is unreadable gives nullopt, which equals no id. The returned pointer points into `list` and is
// valid only while that vector lives.
const boost::json::object* findById(const std::vector<boost::json::object>& list, std::int64_t id) {
  for (const auto& object : list)
    if (ByokCredentialIdFromText(object.if_contains("id")) == id) return &object;
  return nullptr;
}

// True only when the chat's stored credential id equals this one; an unset preference never
// matches.
bool routesThrough(StateContainer* c, std::int64_t credentialId) {
  return c->read(Preferences::byokCredentialId)->state() == std::optional<qint64>(credentialId);
}

// Started in this order, not awaited.
void resetRoutingPreferences(StateContainer* c) {
  // Falls back to platform routing and clears the stored credential, provider and base url, so no
  // preference points at a removed credential.
  c->read(Preferences::modelRoutingMode)->update(ModelRoutingMode::platform);
  c->read(Preferences::byokCredentialId)->update(std::nullopt);
  c->read(Preferences::byokProvider)->update(QString());
  c->read(Preferences::byokBaseUrl)->update(QString());
}

// Trimmed exact match: " local_hosting " gives localHosting, while "Local_Hosting", an empty
// string or any other text gives cloudProxy.
ModelRoutingMode routingModeOf(const std::string& mode) {
  const QString trimmed = QString::fromStdString(mode).trimmed();
  if (trimmed == QLatin1String("local_forwarding")) return ModelRoutingMode::localForwarding;
  if (trimmed == QLatin1String("local_hosting")) return ModelRoutingMode::localHosting;
  return ModelRoutingMode::cloudProxy;
}

// The manager is built now and captured by value. At submit time the secret is read out of the
// editor's object, and that object is passed on to create or update unchanged.
ByokCredentialSubmit submitter(StateContainer* c, std::shared_ptr<VexMoraConsoleRepository> repository,
                               bool isUpdate) {
  const ByokCredentialManager manager = ByokCredentialManager::from(*c);
  return [manager, repository, isUpdate](boost::json::object credential) {
    const std::string secret = VexMoraTextOrEmpty(credential, "secret");
    return isUpdate ? manager.update(repository, credential, secret) : manager.create(repository, credential, secret);
  };
}

// Looks up the provider in a fresh list; if the id is no longer listed, the delete runs with an
// empty provider. If the service refuses the delete, the exception propagates before routing
// preferences are reset or the model list is invalidated.
QCoro::Task<void> removeAfterDecryptFailure(StateContainer* c, std::int64_t credentialId) {
  const auto repository = co_await currentRepository(c);
  const std::vector<boost::json::object> list = co_await repository->ListByokCredentials();
  const boost::json::object* match = findById(list, credentialId);
  const std::string provider = match ? VexMoraTextOrEmpty(*match, "provider") : std::string();
  const ByokCredentialManager manager = ByokCredentialManager::from(*c);
  co_await manager.deleteCredential(repository, credentialId, provider);
  if (routesThrough(c, credentialId)) resetRoutingPreferences(c);
  const auto hooks = c->read(byokCredentialFlowHooksProvider);
  // The hook is optional; without one, nothing is invalidated.
  if (hooks->invalidateMergedModelList) hooks->invalidateMergedModelList();
}

}  // namespace

const ProviderKey<ByokGatewayPort> byokGatewayPortProvider{"byokGatewayPortProvider", nullptr};

// The default hooks are empty, so invalidation does nothing and the reopen pause falls back to
// delay.
const ProviderKey<ByokCredentialFlowHooks> byokCredentialFlowHooksProvider{
    "byokCredentialFlowHooksProvider", [](StateContainer&) { return std::make_shared<ByokCredentialFlowHooks>(); }};

const ProviderKey<VexMoraBugReporter> byokBugReporterProvider{
    "byokBugReporterProvider",
    [](StateContainer&) { return std::make_shared<VexMoraBugReporter>(DefaultVexMoraBugReporter()); }};

ByokCredentialManager::ByokCredentialManager(std::shared_ptr<ByokGatewayPort> gateway, VexMoraBugReporter reportBug)
    : gateway_(std::move(gateway)), reportBug_(std::move(reportBug)) {
  // A null reporter is replaced so the operations can call it unconditionally.
  if (!reportBug_) reportBug_ = DefaultVexMoraBugReporter();
}

// Copies the installed reporter and shares ownership of the installed port.
ByokCredentialManager ByokCredentialManager::from(StateContainer& container) {
  return ByokCredentialManager(container.read(byokGatewayPortProvider), *container.read(byokBugReporterProvider));
}

QCoro::Task<boost::json::object> ByokCredentialManager::save(std::shared_ptr<VexMoraConsoleRepository> repository,
                                                             boost::json::object credential, std::string secret,
                                                             bool isUpdate) const {
  // The members are copied into Parts so the coroutine frame keeps them after this manager object
  // is gone.
  return saveCredential(Parts{gateway_, reportBug_}, std::move(repository), std::move(credential), std::move(secret),
                        isUpdate);
}

QCoro::Task<boost::json::object> ByokCredentialManager::create(std::shared_ptr<VexMoraConsoleRepository> repository,
                                                               boost::json::object credential,
                                                               std::string secret) const {
  return save(std::move(repository), std::move(credential), std::move(secret), false);
}

QCoro::Task<boost::json::object> ByokCredentialManager::update(std::shared_ptr<VexMoraConsoleRepository> repository,
                                                               boost::json::object credential,
                                                               std::string secret) const {
  return save(std::move(repository), std::move(credential), std::move(secret), true);
}

QCoro::Task<void> ByokCredentialManager::deleteCredential(std::shared_ptr<VexMoraConsoleRepository> repository,
                                                          std::int64_t credentialId, std::string provider) const {
  return deleteCredentialEverywhere(Parts{gateway_, reportBug_}, std::move(repository), credentialId,
                                    std::move(provider));
}

QCoro::Task<void> ByokCredentialManager::refreshProxyIfNeeded(
    std::shared_ptr<VexMoraConsoleRepository> repository) const {
  return refreshRoutes(Parts{gateway_, reportBug_}, std::move(repository));
}

// Returns none if the view unmounts before or after the editor, if the editor closes without a
// save, or if the post-save list is empty or cannot be fetched. Otherwise it returns the first
// object of that list.
QCoro::Task<std::optional<boost::json::object>> ByokCredentialManager::showAddCredentialDialog(
    std::shared_ptr<ByokCredentialFlowView> view, StateContainer& container) {
  StateContainer* c = &container;
  std::optional<boost::json::object> none;
  const auto repository = co_await currentRepository(c);
  const auto translations = co_await currentTranslations(c);
  if (!view->isMounted()) co_return none;
  const std::vector<boost::json::object> existing = co_await repository->ListByokCredentials();

  auto editor = view->openCredentialEditor(infosOf(existing), submitter(c, repository, false), translations,
                                           std::nullopt);
  // The editor's submit action performs the create through the manager; this flow only learns
  // whether a save happened.
  const bool saved = co_await std::move(editor);
  if (!saved || !view->isMounted()) co_return none;

  std::exception_ptr failure;
  try {
    const std::vector<boost::json::object> after = co_await repository->ListByokCredentials();
    // The first entry of the fresh list is returned as it is.
    if (!after.empty()) co_return std::optional<boost::json::object>(after.front());
  } catch (...) {
    failure = std::current_exception();
  }
  // A fetch failure is only logged, because the create itself has already succeeded.
  if (failure) say("Failed to fetch credential after create: " + errorText(failure));
  co_return none;
}

QCoro::Task<bool> ByokCredentialManager::showEditCredentialDialog(std::shared_ptr<ByokCredentialFlowView> view,
                                                                  StateContainer& container, ByokCredentialInfo info) {
  StateContainer* c = &container;
  const auto repository = co_await currentRepository(c);
  const auto translations = co_await currentTranslations(c);
  if (!view->isMounted()) co_return false;
  const std::vector<boost::json::object> existing = co_await repository->ListByokCredentials();

  // Rebuilds a credential object from the summary to seed the editor; it carries no secret, and
  // status is always 1.
  boost::json::array allowlist;
  for (const auto& model : info.modelAllowlist) allowlist.emplace_back(model);
  boost::json::object initial;
  initial["id"] = info.id;
  initial["name"] = info.name;
  initial["provider"] = info.provider;
  initial["mode"] = info.mode;
  initial["base_url"] = info.baseUrl;
  initial["model_allowlist"] = std::move(allowlist);
  initial["status"] = 1;

  auto editor = view->openCredentialEditor(infosOf(existing), submitter(c, repository, true), translations,
                                           std::optional<boost::json::object>(std::move(initial)));
  const bool saved = co_await std::move(editor);
  // Unlike the add flow there is no mount check here, so the routing preferences below are still
  // updated after the view goes away.
  if (!saved) co_return false;

  // Only when the chat routes through this credential are its mode, provider and base url
  // refreshed from the service's saved values; the credential id preference is left as it is.
  if (routesThrough(c, info.id)) {
    try {
      const std::vector<boost::json::object> after = co_await repository->ListByokCredentials();
      if (const boost::json::object* match = findById(after, info.id)) {
        c->read(Preferences::modelRoutingMode)->update(routingModeOf(VexMoraTextOrEmpty(*match, "mode")));
        c->read(Preferences::byokProvider)->update(QString::fromStdString(VexMoraTextOrEmpty(*match, "provider")));
        c->read(Preferences::byokBaseUrl)->update(QString::fromStdString(VexMoraTextOrEmpty(*match, "base_url")));
      }
    } catch (...) {
      // The chat keeps its routing settings; the next edit or selection sets them.
    }
  }
  co_return true;
}

QCoro::Task<bool> ByokCredentialManager::confirmAndDelete(std::shared_ptr<ByokCredentialFlowView> view,
                                                          StateContainer& container, ByokCredentialInfo info) {
  StateContainer* c = &container;
  const auto translations = co_await currentTranslations(c);
  if (!view->isMounted()) co_return false;
  const auto serviceTexts = VexMoraServiceTexts(*translations);
  const TranslationGroup& byok = serviceTexts->pages().group("vexMoraAccount").group("byok");
  // The title and the confirm button both use the `delete` text.
  ByokDeleteConfirmTexts texts{byok.text("delete"), byok.text("deleteConfirm"), translations->common().text("cancel"),
                               byok.text("delete")};
  auto dialog = view->confirmDelete(std::move(texts));
  const bool confirmed = co_await std::move(dialog);
  if (!confirmed || !view->isMounted()) co_return false;

  std::exception_ptr failure;
  try {
    const auto repository = co_await currentRepository(c);
    const ByokCredentialManager manager = ByokCredentialManager::from(*c);
    // Raises only when the service refuses the delete; the routing preferences are then left
    // untouched, and false is returned after logging.
    co_await manager.deleteCredential(repository, info.id, info.provider);
    if (routesThrough(c, info.id)) resetRoutingPreferences(c);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    say("Delete failed: " + errorText(failure));
    co_return false;
  }
  co_return true;
}

QCoro::Task<void> ByokCredentialManager::offerReplaceCredentialAfterDecryptFailure(
    std::shared_ptr<ByokCredentialFlowView> view, StateContainer& container,
    std::shared_ptr<const Translations> translations, std::int64_t credentialId) {
  StateContainer* c = &container;
  auto dialog = view->showDecryptFailureConfirmDialog(translations);
  const bool confirmed = co_await std::move(dialog);
  if (!confirmed || !view->isMounted()) co_return;

  // The action captures the raw container pointer, so the container must outlive the overlay's
  // run.
  std::function<QCoro::Task<void>()> action = [c, credentialId] { return removeAfterDecryptFailure(c, credentialId); };
  std::exception_ptr failure;
  try {
    auto removal = view->runWithDeletingOverlay(translations, action);
    co_await std::move(removal);
  } catch (...) {
    failure = std::current_exception();
  }
  // A removal failure is logged and shown as a toast if the view is still mounted, and the editor
  // is not reopened.
  if (failure) {
    const std::string text = errorText(failure);
    say("Replace after decrypt failure: " + text);
    if (view->isMounted()) view->showCenterToast(QString::fromStdString(text));
    co_return;
  }
  if (!view->isMounted()) co_return;

  const auto hooks = c->read(byokCredentialFlowHooksProvider);
  // A short pause before reopening the editor; an installed `wait` hook replaces the real 160 ms
  // delay.
  auto pause = hooks->wait ? hooks->wait(std::chrono::milliseconds(160)) : delay(std::chrono::milliseconds(160));
  co_await std::move(pause);
  if (!view->isMounted()) co_return;
  // Reopens the add flow on the same view and discards its result.
  auto reopen = showAddCredentialDialog(view, container);
  co_await std::move(reopen);
}

}  // namespace vexmora
