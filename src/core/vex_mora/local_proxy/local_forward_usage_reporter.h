#pragma once
// Usage of requests the gateway forwards straight to a provider ("local_forwarding" routes):
// the service never sees them, so each is posted to the console API. Records that cannot be
// posted (nobody signed in, upload refused or failed) wait in the preference entry
// "vexmora_local_forward_usage_pending_v1" (a JSON array, oldest first, at most 200 records and
// 921600 characters, never with bodies) and are posted later in order by one flush at a time
// in the whole process. The upload status tells the dashboard how many wait.
//
//   auto reporter = std::make_shared<LocalForwardUsageReporter>(container);  // starts migration + flush
//   server.setOnLocalForwardUsage(reporter->callback());
//   auto status = container.read(localForwardUploadStatusProvider);           // state(), changed()
//
// The upload itself is the console client's: the wiring provides localForwardUsageUploaderProvider.
#include <QObject>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "core/vex_mora/local_proxy/local_proxy_services.h"

namespace vexmora::local_proxy {

inline constexpr char kUsageQueueEntry[] = "vexmora_local_forward_usage_pending_v1";
inline constexpr int kUsageQueueMaxItems = 200;
inline constexpr qsizetype kUsageQueueMaxChars = 921600;
inline constexpr char kUsageUploadFailedText[] = "上报失败（接口不可用或网络异常）";

// The fields of one usage upload.
struct LocalForwardUsageUpload {
  std::int64_t byokCredentialId = 0;
  std::string modelName;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::int64_t useTimeSeconds = 0;
  bool isStream = false;
  std::string httpPath;
  int httpStatus = 0;
  std::string prompt;      // empty when absent
  std::string completion;  // empty when absent

  bool operator==(const LocalForwardUsageUpload&) const = default;
};

// The console client's usage upload: true when the service accepted the record. Never raises.
class LocalForwardUsageUploader {
 public:
  virtual ~LocalForwardUsageUploader() = default;
  virtual QCoro::Task<bool> postLocalForwardUsageLog(LocalForwardUsageUpload upload) = 0;
};

// No default: the console client's owner provides it (reading it fails until then, and every
// upload counts as failed).
extern const ProviderKey<LocalForwardUsageUploader> localForwardUsageUploaderProvider;

struct LocalForwardUploadStatus {
  int pendingCount = 0;
  std::optional<std::int64_t> lastSuccessAtMs;
  std::optional<std::int64_t> lastAttemptAtMs;
  std::optional<std::string> lastError;

  LocalForwardUploadStatus copyWith(std::optional<int> pendingCount = std::nullopt,
                                    std::optional<std::int64_t> lastSuccessAtMs = std::nullopt,
                                    std::optional<std::int64_t> lastAttemptAtMs = std::nullopt,
                                    std::optional<std::string> lastError = std::nullopt,
                                    bool clearLastError = false) const;
  bool operator==(const LocalForwardUploadStatus&) const = default;
};

class LocalForwardUploadStatusNotifier : public QObject {
  Q_OBJECT
 public:
  using Clock = std::function<std::int64_t()>;  // ms since the epoch
  explicit LocalForwardUploadStatusNotifier(Clock now = {});

  const LocalForwardUploadStatus& state() const { return state_; }
  void markAttemptStart();
  void markSuccess(int pendingCount);
  void markFailure(const std::string& error, int pendingCount);
  void setPendingCount(int pendingCount);

 Q_SIGNALS:
  void changed();

 private:
  void install(LocalForwardUploadStatus next);
  Clock now_;
  LocalForwardUploadStatus state_;
};

// What every reporter of the process shares: the status, the queue's lock, the one flush.
struct LocalForwardUsageProcessState {
  std::shared_ptr<LocalForwardUploadStatusNotifier> status = std::make_shared<LocalForwardUploadStatusNotifier>();
  AsyncMutex queueLock;
  bool flushBusy = false;
  bool migrated = false;
};
extern const ProviderKey<LocalForwardUsageProcessState> localForwardUsageProcessStateProvider;
// The process's status notifier (the one of localForwardUsageProcessStateProvider).
extern const ProviderKey<LocalForwardUploadStatusNotifier> localForwardUploadStatusProvider;

class LocalForwardUsageReporter {
 public:
  struct Options {
    std::function<std::int64_t()> nowMs{};  // the system clock when empty
  };

  // Starts the oversized-queue migration (once per process) and a flush, without waiting.
  // `container` must outlive the reporter and the operations it started.
  explicit LocalForwardUsageReporter(StateContainer& container);
  LocalForwardUsageReporter(StateContainer& container, Options options);
  ~LocalForwardUsageReporter();

  // Never fails. Only "local_forwarding" routes with a positive numeric id are reported.
  QCoro::Task<void> report(LocalForwardUsage usage);
  // report() for the server's usage hook; keeps the reporter's state alive while it runs.
  LocalForwardUsageCallback callback() const;

  QCoro::Task<void> flushPendingQueue();
  QCoro::Task<void> migrateOversizedPersistedQueue();

  static std::shared_ptr<LocalForwardUploadStatusNotifier> uploadStatusNotifier(StateContainer& container);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace vexmora::local_proxy
