/*
 * Records usage of requests forwarded straight to a provider and gets each record to the uploader,
 * either at once or later through a persisted queue. reportWith checks the route, builds a compact
 * JSON item and, when someone is signed in, posts it with its bodies; a refused or skipped post
 * goes to the queue, followed by a flush. The queue is a JSON array in the preference store, read
 * and rewritten whole under the process-wide queueLock. flush runs once at a time per process: it
 * posts queued items oldest first and then removes the sent ones. The constructor starts migrate
 * and then flush, and every step reports into the shared status notifier.
 */
#include "core/vex_mora/local_proxy/local_forward_usage_reporter.h"

#include <QDateTime>
#include <QString>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "core/diagnostics/diagnostics.h"
#include "core/json/json_writer.h"
#include "core/preferences/preferences.h"
#include "core/vex_mora/local_proxy/usage_extraction.h"

namespace vexmora::local_proxy {
namespace {

constexpr char kTag[] = "LocalForwardUsageReporter";
// One day; use_time_seconds is clamped to it both when an item is built and again when a persisted
// item is uploaded.
constexpr std::int64_t kMaxUseTimeSeconds = 86400;

using Item = boost::json::object;
using Queue = std::vector<Item>;

// Rethrows only to get at the message; anything not derived from std::exception becomes "unknown
// error".
std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::int64_t systemNowMs() { return QDateTime::currentMSecsSinceEpoch(); }

std::int64_t clampUseTime(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 0, kMaxUseTimeSeconds); }

// Strings come back without quotes and other values as their JSON text, so a number 42 gives "42"
// and lenientInt can still parse it.
std::string textOf(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::write(v);
}

// Integers as they are, reals truncated, anything else through its text (0 when that fails).
std::int64_t lenientInt(const Item& item, const char* key) {
  const boost::json::value* v = item.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    // The 9.2e18 bound keeps the cast inside the int64 range, and NaN or infinity give 0; for
    // example 3.9 gives 3 and -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  bool ok = false;
  // Text fallback: the string " 17 " gives 17, while "abc" or the bool true (text "true") fail to
  // parse and give 0.
  const qlonglong parsed = QString::fromStdString(textOf(*v)).trimmed().toLongLong(&ok);
  return ok ? parsed : 0;
}

// Request and response bodies are never persisted; this runs when reading, enqueuing and writing
// the queue.
void stripBodies(Item& item) {
  item.erase("prompt");
  item.erase("completion");
}

}  // namespace

// ---- status ----

LocalForwardUploadStatus LocalForwardUploadStatus::copyWith(std::optional<int> pending,
                                                            std::optional<std::int64_t> success,
                                                            std::optional<std::int64_t> attempt,
                                                            std::optional<std::string> error,
                                                            bool clearLastError) const {
  // Arguments left as nullopt keep the current values, and clearLastError wins over a given error.
  LocalForwardUploadStatus next = *this;
  if (pending) next.pendingCount = *pending;
  if (success) next.lastSuccessAtMs = success;
  if (attempt) next.lastAttemptAtMs = attempt;
  if (clearLastError) next.lastError = std::nullopt;
  else if (error) next.lastError = std::move(error);
  return next;
}

LocalForwardUploadStatusNotifier::LocalForwardUploadStatusNotifier(Clock now) : now_(std::move(now)) {
  // An empty clock falls back to the system clock.
  if (!now_) now_ = systemNowMs;
}

// Every mark and setPendingCount emits changed, even when the new state equals the old.
void LocalForwardUploadStatusNotifier::install(LocalForwardUploadStatus next) {
  state_ = std::move(next);
  Q_EMIT changed();
}

// Only lastAttemptAtMs moves; pendingCount and lastError stay as they were.
void LocalForwardUploadStatusNotifier::markAttemptStart() { install(state_.copyWith(std::nullopt, std::nullopt, now_())); }

void LocalForwardUploadStatusNotifier::markSuccess(int pendingCount) {
  const std::int64_t now = now_();
  // Success and attempt get the same instant, and any earlier error is cleared.
  install(state_.copyWith(pendingCount, now, now, std::nullopt, true));
}

void LocalForwardUploadStatusNotifier::markFailure(const std::string& error, int pendingCount) {
  // lastSuccessAtMs is kept, so the dashboard can show when the last success happened despite the
  // new error.
  install(state_.copyWith(pendingCount, std::nullopt, now_(), error));
}

void LocalForwardUploadStatusNotifier::setPendingCount(int pendingCount) { install(state_.copyWith(pendingCount)); }

// No factory here, so the wiring must supply the uploader; a failed read lands in uploadOne's
// catch and counts as a failed upload.
const ProviderKey<LocalForwardUsageUploader> localForwardUsageUploaderProvider{"localForwardUsageUploaderProvider",
                                                                               nullptr};

const ProviderKey<LocalForwardUsageProcessState> localForwardUsageProcessStateProvider{
    "localForwardUsageProcessStateProvider",
    [](StateContainer&) { return std::make_shared<LocalForwardUsageProcessState>(); }};

// Derived from the process state, so this provider and every reporter share one notifier.
const ProviderKey<LocalForwardUploadStatusNotifier> localForwardUploadStatusProvider{
    "localForwardUploadStatusProvider",
    [](StateContainer& c) { return c.read(localForwardUsageProcessStateProvider)->status; }};

// ---- reporter ----

struct LocalForwardUsageReporter::Inner {
  StateContainer& container;
  LocalForwardUsageReporter::Options options;
  std::shared_ptr<LocalForwardUsageProcessState> process;

  // Used only for created_at_ms; the status notifier keeps its own clock.
  std::int64_t nowMs() const { return options.nowMs ? options.nowMs() : systemNowMs(); }
  LocalForwardUploadStatusNotifier& status() const { return *process->status; }
  std::shared_ptr<PreferenceStore> store() const { return container.read(sharedPreferencesProvider); }

  // Signed in means a non-blank trimmed user id; any exception while reading it counts as signed
  // out.
  bool signedIn() const {
    try {
      return !container.read(Preferences::newApiAuthUserId)->state().trimmed().isEmpty();
    } catch (...) {
      return false;
    }
  }
};

namespace {

using Inner = LocalForwardUsageReporter::Inner;

// An absent or empty entry gives an empty queue; an oversized entry or corrupt JSON is removed
// from the store; a non-array is ignored without removal; elements that are not objects are
// skipped. Callers hold queueLock, except flush's failure path.
QCoro::Task<Queue> readQueue(std::shared_ptr<PreferenceStore> store) {
  Queue queue;
  const QString name = QString::fromLatin1(kUsageQueueEntry);
  const std::optional<QString> stored = store->getString(name);
  if (!stored || stored->isEmpty()) co_return queue;
  // QString::size counts UTF-16 code units, the same unit as kUsageQueueMaxChars.
  if (stored->size() > kUsageQueueMaxChars) {
    const qsizetype length = stored->size();
    co_await store->remove(name);
    diag(kTag, "Dropped oversized persisted queue (" + std::to_string(length) + " bytes)");
    co_return queue;
  }
  boost::system::error_code ec;
  boost::json::value decoded = boost::json::parse(stored->toStdString(), ec);
  if (ec) {
    diag(kTag, "corrupt queue JSON, clearing: " + ec.message());
    co_await store->remove(name);
    co_return queue;
  }
  if (!decoded.is_array()) co_return queue;
  for (auto& element : decoded.as_array()) {
    if (!element.is_object()) continue;
    Item item = std::move(element.as_object());
    stripBodies(item);
    queue.push_back(std::move(item));
  }
  co_return queue;
}

// An empty queue removes the entry instead of storing "[]". Otherwise the oldest records are
// dropped one at a time until the serialized array fits; each try reserializes what is left.
QCoro::Task<void> writeQueue(std::shared_ptr<PreferenceStore> store, Queue queue) {
  const QString name = QString::fromLatin1(kUsageQueueEntry);
  for (auto& item : queue) stripBodies(item);
  size_t first = 0;
  while (true) {
    if (first >= queue.size()) {
      co_await store->remove(name);
      co_return;
    }
    boost::json::array list;
    for (size_t i = first; i < queue.size(); ++i) list.push_back(queue[i]);
    const QString text = QString::fromStdString(json::write(list));
    if (text.size() <= kUsageQueueMaxChars) {
      try {
        // A failed write is only logged, and the stored value stays whatever it was before.
        co_await store->setString(name, text);
      } catch (...) {
        diag(kTag, "writeQueue failed (" + std::to_string(text.size()) + " bytes): " +
                       errorText(std::current_exception()));
      }
      co_return;
    }
    ++first;  // too long: the oldest record goes
  }
}

Item buildCompactQueueItem(const LocalForwardUsage& usage, std::int64_t credentialId, const LocalProxyUsage& tokens,
                           std::int64_t nowMs) {
  std::string model = usage.modelName ? QString::fromStdString(*usage.modelName).trimmed().toStdString() : "";
  if (model.empty()) model = "unknown";
  // Rounds up to whole seconds: 1500 ms gives (1500+999)/1000 = 2, 1000 ms gives 1, and zero or
  // negative gives 0.
  const std::int64_t seconds = usage.useTimeMs <= 0 ? 0 : (usage.useTimeMs + 999) / 1000;
  Item item;
  item["byok_credential_id"] = credentialId;
  item["model_name"] = model;
  item["prompt_tokens"] = tokens.promptTokens;
  item["completion_tokens"] = tokens.completionTokens;
  item["use_time_seconds"] = clampUseTime(seconds);
  item["is_stream"] = usage.isStream;
  item["http_path"] = usage.httpPath;
  item["http_status"] = usage.httpStatus;
  item["created_at_ms"] = nowMs;
  return item;
}

// Rebuilds the upload leniently because persisted items may be malformed: a missing model gives
// "unknown", and is_stream is true only for a real boolean true. Any exception, including a failed
// uploader read, yields false.
QCoro::Task<bool> uploadOne(std::shared_ptr<Inner> inner, Item item, std::string prompt, std::string completion) {
  try {
    LocalForwardUsageUpload upload;
    upload.byokCredentialId = lenientInt(item, "byok_credential_id");
    const boost::json::value* model = item.if_contains("model_name");
    upload.modelName = model ? textOf(*model) : "unknown";
    upload.promptTokens = lenientInt(item, "prompt_tokens");
    upload.completionTokens = lenientInt(item, "completion_tokens");
    upload.useTimeSeconds = clampUseTime(lenientInt(item, "use_time_seconds"));
    const boost::json::value* stream = item.if_contains("is_stream");
    upload.isStream = stream && stream->is_bool() && stream->as_bool();
    const boost::json::value* path = item.if_contains("http_path");
    upload.httpPath = path ? textOf(*path) : "";
    upload.httpStatus = static_cast<int>(lenientInt(item, "http_status"));
    upload.prompt = std::move(prompt);
    upload.completion = std::move(completion);
    auto uploader = inner->container.read(localForwardUsageUploaderProvider);
    auto task = uploader->postLocalForwardUsageLog(std::move(upload));
    const bool accepted = co_await std::move(task);
    co_return accepted;
  } catch (...) {
    diag(kTag, "uploadOne failed: " + errorText(std::current_exception()));
  }
  co_return false;
}

// A read-modify-write under queueLock, so concurrent enqueues and flush removals never overwrite
// each other; with 201 records the oldest one goes.
QCoro::Task<void> enqueue(std::shared_ptr<Inner> inner, Item item) {
  try {
    auto guard = co_await inner->process->queueLock.lock();
    auto store = inner->store();
    Queue queue = co_await readQueue(store);
    stripBodies(item);
    queue.push_back(std::move(item));
    while (queue.size() > static_cast<size_t>(kUsageQueueMaxItems)) queue.erase(queue.begin());
    const int pending = static_cast<int>(queue.size());
    co_await writeQueue(store, std::move(queue));
    inner->status().setPendingCount(pending);
  } catch (...) {
    diag(kTag, "enqueue failed: " + errorText(std::current_exception()));
  }
}

// The guard is dropped when this task returns, so callers work on a snapshot that may change right
// after.
QCoro::Task<Queue> lockedRead(std::shared_ptr<Inner> inner) {
  auto guard = co_await inner->process->queueLock.lock();
  Queue queue = co_await readQueue(inner->store());
  co_return queue;
}

QCoro::Task<void> flush(std::shared_ptr<Inner> inner) {
  auto process = inner->process;
  // A call made while a flush is running returns at once and does not wait for that flush.
  if (process->flushBusy) co_return;
  process->flushBusy = true;
  // Clears flushBusy on every exit, whether co_return or exception.
  struct Release {
    std::shared_ptr<LocalForwardUsageProcessState> process;
    ~Release() { process->flushBusy = false; }
  } release{process};

  std::optional<std::string> failure;
  try {
    // Signed out: nothing is uploaded and the status is left untouched.
    if (!inner->signedIn()) co_return;
    const Queue queue = co_await lockedRead(inner);
    inner->status().setPendingCount(static_cast<int>(queue.size()));
    if (queue.empty()) co_return;
    inner->status().markAttemptStart();
    std::vector<Item> sent;
    // Uploads run without the lock so enqueues can proceed, and they stop at the first refusal so
    // later records are never posted ahead of an earlier one.
    for (const Item& item : queue) {
      auto upload = uploadOne(inner, item, {}, {});
      if (!co_await std::move(upload)) break;
      sent.push_back(item);
    }
    // Nothing went through: the failure reports the count from a fresh read, which may include
    // records enqueued meanwhile.
    if (sent.empty()) {
      const Queue now = co_await lockedRead(inner);
      inner->status().markFailure(kUsageUploadFailedText, static_cast<int>(now.size()));
      co_return;
    }
    auto guard = co_await process->queueLock.lock();
    auto store = inner->store();
    Queue current = co_await readQueue(store);
    // Removed by content: enqueues meanwhile may have appended, or dropped the oldest records.
    for (const Item& done : sent) {
      // Matched by boost::json object equality; each sent copy removes one match, and a sent
      // record already trimmed away matches nothing.
      auto it = std::find(current.begin(), current.end(), done);
      if (it != current.end()) current.erase(it);
    }
    const int left = static_cast<int>(current.size());
    co_await writeQueue(store, std::move(current));
    // The lock is given up before the status update, so the notifier's listeners run without
    // holding the queue.
    guard.release();
    inner->status().markSuccess(left);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // Outside the handler: a catch block cannot await.
  if (failure) {
    diag(kTag, "flush failed: " + *failure);
    int pending = 0;
    try {
      // Reread without queueLock; if it throws too, pending stays 0.
      auto reread = readQueue(inner->store());
      pending = static_cast<int>((co_await std::move(reread)).size());
    } catch (...) {
    }
    inner->status().markFailure(*failure, pending);
  }
}

QCoro::Task<void> migrate(std::shared_ptr<Inner> inner) {
  auto process = inner->process;
  // The flag is set before the work, so a migration that failed is not retried in this process.
  if (process->migrated) co_return;
  process->migrated = true;
  try {
    auto guard = co_await process->queueLock.lock();
    auto store = inner->store();
    const QString name = QString::fromLatin1(kUsageQueueEntry);
    const std::optional<QString> stored = store->getString(name);
    if (stored && stored->size() > kUsageQueueMaxChars) {
      const qsizetype length = stored->size();
      co_await store->remove(name);
      diag(kTag, "Removed oversized persisted queue \"" + std::string(kUsageQueueEntry) + "\" (" +
                     std::to_string(length) + " characters; the platform keeps about 4 MiB per preference value)");
    }
  } catch (...) {
    diag(kTag, "migrate oversized queue failed: " + errorText(std::current_exception()));
  }
}

// report and callback both arrive here; every failure is logged and swallowed.
QCoro::Task<void> reportWith(std::shared_ptr<Inner> inner, LocalForwardUsage usage) {
  try {
    const LocalProxyRoute& route = usage.route;
    if (route.byokMode.value_or("") != "local_forwarding") {
      diag(kTag, "Skipping: byokMode=" + route.byokMode.value_or("null") + " (not local_forwarding)");
      co_return;
    }
    bool ok = false;
    // The route id is trimmed and must be a positive integer: " 42 " gives 42, while "0" or "abc"
    // are skipped.
    const qlonglong credentialId = QString::fromStdString(route.id).trimmed().toLongLong(&ok);
    if (!ok || credentialId <= 0) {
      diag(kTag, "Skipping: invalid credential id=\"" + route.id + "\"");
      co_return;
    }
    // The response tail is decoded as UTF-8 and searched for token counts.
    const std::string tail = QString::fromUtf8(usage.responseTailBytes.data(),
                                               static_cast<qsizetype>(usage.responseTailBytes.size()))
                                 .toStdString();
    const LocalProxyUsage tokens = parseLocalProxyUsageFromTail(tail);
    Item item = buildCompactQueueItem(usage, credentialId, tokens, inner->nowMs());
    if (inner->signedIn()) {
      auto upload = uploadOne(inner, item, usage.requestBodyForLog, usage.responseBodyForLog);
      // An accepted direct upload returns without flushing, so older queued records wait for the
      // next flush.
      if (co_await std::move(upload)) co_return;
    }
    // Not signed in, or the upload was refused: the compact item, without bodies, is queued and a
    // flush follows; that flush returns at once when signed out.
    auto queued = enqueue(inner, std::move(item));
    co_await std::move(queued);
    auto flushing = flush(inner);
    co_await std::move(flushing);
  } catch (...) {
    diag(kTag, "report failed: " + errorText(std::current_exception()));
  }
}

}  // namespace

LocalForwardUsageReporter::LocalForwardUsageReporter(StateContainer& container)
    : LocalForwardUsageReporter(container, Options{}) {}

// The process state comes from the container, so every reporter on that container shares the lock,
// flags and status.
LocalForwardUsageReporter::LocalForwardUsageReporter(StateContainer& container, Options options)
    : inner_(std::make_shared<Inner>(
          Inner{container, std::move(options), container.read(localForwardUsageProcessStateProvider)})) {
  // Both tasks start without being awaited; migrate takes the lock first, so the flush's first
  // read sees the result of the size check.
  migrate(inner_);
  flush(inner_);
}

LocalForwardUsageReporter::~LocalForwardUsageReporter() = default;

QCoro::Task<void> LocalForwardUsageReporter::report(LocalForwardUsage usage) {
  return reportWith(inner_, std::move(usage));
}

LocalForwardUsageCallback LocalForwardUsageReporter::callback() const {
  // The lambda holds a shared_ptr to Inner, so the detached task keeps it alive even if the
  // reporter is destroyed.
  return [inner = inner_](const LocalForwardUsage& usage) { reportWith(inner, usage); };
}

QCoro::Task<void> LocalForwardUsageReporter::flushPendingQueue() { return flush(inner_); }

QCoro::Task<void> LocalForwardUsageReporter::migrateOversizedPersistedQueue() { return migrate(inner_); }

std::shared_ptr<LocalForwardUploadStatusNotifier> LocalForwardUsageReporter::uploadStatusNotifier(
    StateContainer& container) {
  // Static: it reads the notifier straight from the container, so no reporter has to exist.
  return container.read(localForwardUploadStatusProvider);
}

}  // namespace vexmora::local_proxy
