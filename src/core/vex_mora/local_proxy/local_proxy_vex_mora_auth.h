#pragma once
// LocalProxyVexMoraAuth: whether a service key presented to the gateway belongs to the user.
// A key registered on this device is accepted at once; any other key is accepted when the
// service answers GET <origin>/v1/models with it with a 2xx status, and is then registered.
// Answers are cached (accepted 120 s, refused 5 s, at most 2048 keys, least recently used
// dropped first); concurrent checks of one key share one request. Never fails.
//
//   auto auth = std::make_shared<LocalProxyVexMoraAuth>(resolvedOrigin, container.read(localProxyStorageProvider));
//   server.setKeyValidator(auth);
//
// One instance per run of the gateway's start-up logic; a new origin means a new instance.
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/vex_mora/local_proxy/local_proxy_services.h"

namespace vexmora::local_proxy {

class LocalProxyStorage;

class LocalProxyVexMoraAuth : public LocalProxyKeyValidator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    Clock now{};  // steady_clock::now when empty
    std::chrono::milliseconds connectTimeout{12000};
    std::chrono::milliseconds headTimeout{12000};
    // Reading the discarded body; when it runs out the status already received decides.
    std::chrono::milliseconds bodyTimeout{12000};
  };

  static constexpr std::chrono::seconds kAcceptedLifetime{120};
  static constexpr std::chrono::seconds kRefusedLifetime{5};
  static constexpr std::size_t kMaxCacheEntries = 2048;

  LocalProxyVexMoraAuth(std::string origin, std::shared_ptr<LocalProxyStorage> storage);
  LocalProxyVexMoraAuth(std::string origin, std::shared_ptr<LocalProxyStorage> storage, Options options);
  ~LocalProxyVexMoraAuth() override;

  const std::string& origin() const;
  QCoro::Task<bool> validateVexMoraKey(std::string key) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexmora::local_proxy
