#pragma once
// Keeps a provider credential in step in its three places: the service (the credential, its
// secret encrypted), this device (the secret, in the gateway's key storage) and the gateway's
// routes (rebuilt from the service's fresh list).
//
//   auto manager = ByokCredentialManager::from(container);
//   boost::json::object saved = co_await manager.create(repo, credential, secret);
//   co_await manager.deleteCredential(repo, id, provider);
//
// Create and update: service, then device secret, then routes. Delete: device secret, then
// service, then routes; when the service refuses the delete the device secret is put back, so
// a credential never stays on the service without its secret here.
// Service failures reach the caller; device-secret and route failures are printed
// ("[ByokCredentialManager] ...") and reported, never raised.
//
// The screen flows (add, edit, delete, replace after a decrypt failure) run against a
// ByokCredentialFlowView that the screen implements (editor, dialogs, overlay, toast).
#include <QString>
#include <QCoro/QCoroTask>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state/state_container.h"
#include "core/vex_mora/byok/byok_credential_info.h"
#include "core/vex_mora/byok/byok_gateway_port.h"
#include "features/vex_mora/data/vex_mora_console_repository.h"

namespace vexmora {

class Translations;

// The editor's submit action: yields the saved credential object or raises (the editor shows it).
using ByokCredentialSubmit = std::function<QCoro::Task<boost::json::object>(boost::json::object credential)>;

// The delete confirmation's texts.
struct ByokDeleteConfirmTexts {
  QString title;    // the credential texts' `delete`
  QString content;  // `deleteConfirm`
  QString cancel;   // `common.cancel`, answers false
  QString confirm;  // `delete`, answers true
};

// What the credential flows need from the view that started them.
class ByokCredentialFlowView {
 public:
  virtual ~ByokCredentialFlowView() = default;
  // Whether the view is still shown; flows stop early once it is not.
  virtual bool isMounted() const = 0;
  // openByokCredentialEditor: completes with true once the user saved. `initial` is set for an edit.
  virtual QCoro::Task<bool> openCredentialEditor(std::vector<ByokCredentialInfo> existing, ByokCredentialSubmit onSubmit,
                                                 std::shared_ptr<const Translations> translations,
                                                 std::optional<boost::json::object> initial) = 0;
  // The delete confirmation; dismissing it answers false.
  virtual QCoro::Task<bool> confirmDelete(ByokDeleteConfirmTexts texts) = 0;
  // showByokDecryptFailureConfirmDialog: true only for an explicit "delete and add new".
  virtual QCoro::Task<bool> showDecryptFailureConfirmDialog(std::shared_ptr<const Translations> translations) = 0;
  // runWithByokDecryptDeletingOverlay: completes when the action has; raises what it raises.
  virtual QCoro::Task<void> runWithDeletingOverlay(std::shared_ptr<const Translations> translations,
                                                   std::function<QCoro::Task<void>()> action) = 0;
  virtual void showCenterToast(QString text) = 0;
};

// What the flows tell other subsystems; the chat installs the model-list invalidation.
struct ByokCredentialFlowHooks {
  std::function<void()> invalidateMergedModelList;
  // The pause before the editor opens again after a replace; empty: the real 160 ms.
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> wait;
};
extern const ProviderKey<ByokCredentialFlowHooks> byokCredentialFlowHooksProvider;
// Crash reporting of the manager (tests record it).
extern const ProviderKey<VexMoraBugReporter> byokBugReporterProvider;

class ByokCredentialManager {
 public:
  explicit ByokCredentialManager(std::shared_ptr<ByokGatewayPort> gateway, VexMoraBugReporter reportBug = nullptr);
  // A manager over the installed gateway port.
  static ByokCredentialManager from(StateContainer& container);

  QCoro::Task<boost::json::object> create(std::shared_ptr<VexMoraConsoleRepository> repository,
                                          boost::json::object credential, std::string secret) const;
  // Without a new secret the device copy stays as it was.
  QCoro::Task<boost::json::object> update(std::shared_ptr<VexMoraConsoleRepository> repository,
                                          boost::json::object credential, std::string secret) const;
  QCoro::Task<void> deleteCredential(std::shared_ptr<VexMoraConsoleRepository> repository, std::int64_t credentialId,
                                     std::string provider) const;
  // Never raises; the gateway keeps its routes when this fails.
  QCoro::Task<void> refreshProxyIfNeeded(std::shared_ptr<VexMoraConsoleRepository> repository) const;

  // The screen flows.
  static QCoro::Task<std::optional<boost::json::object>> showAddCredentialDialog(
      std::shared_ptr<ByokCredentialFlowView> view, StateContainer& container);
  static QCoro::Task<bool> showEditCredentialDialog(std::shared_ptr<ByokCredentialFlowView> view,
                                                    StateContainer& container, ByokCredentialInfo info);
  static QCoro::Task<bool> confirmAndDelete(std::shared_ptr<ByokCredentialFlowView> view, StateContainer& container,
                                            ByokCredentialInfo info);
  static QCoro::Task<void> offerReplaceCredentialAfterDecryptFailure(std::shared_ptr<ByokCredentialFlowView> view,
                                                                     StateContainer& container,
                                                                     std::shared_ptr<const Translations> translations,
                                                                     std::int64_t credentialId);

 private:
  QCoro::Task<boost::json::object> save(std::shared_ptr<VexMoraConsoleRepository> repository,
                                        boost::json::object credential, std::string secret, bool isUpdate) const;

  std::shared_ptr<ByokGatewayPort> gateway_;
  VexMoraBugReporter reportBug_;
};

}  // namespace vexmora
