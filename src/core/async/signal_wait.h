#pragma once
// Awaiting a Qt signal once, safely when the signal fires several times in a row. (QCoro 0.8's
// qCoro(object, signal) connects with a queued connection: a second emission posted before the
// first is delivered runs on an awaiter that is already gone.) Here the first emission
// disconnects at once and the coroutine resumes from the event loop, never inside the emitter.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace vexmora {

template <typename T, typename Signal>
class SignalWait {
 public:
  SignalWait(T* object, Signal signal, std::optional<std::chrono::milliseconds> timeout)
      : state_(std::make_unique<State>(object, signal, timeout)) {}

  bool await_ready() const noexcept { return state_->object.isNull(); }

  void await_suspend(std::coroutine_handle<> handle) {
    auto* s = state_.get();
    s->handle = handle;
    s->signalConnection = QObject::connect(s->object.data(), s->signal, &s->context,
                                           [s](auto&&...) { s->wake(true); }, Qt::DirectConnection);
    s->destroyedConnection = QObject::connect(s->object.data(), &QObject::destroyed, &s->context,
                                              [s] { s->wake(true); }, Qt::DirectConnection);
    if (s->timeout) {
      // Only waits with a limit pay for a timer.
      s->timer = std::make_unique<QTimer>();
      s->timer->setSingleShot(true);
      QObject::connect(s->timer.get(), &QTimer::timeout, &s->context, [s] { s->wake(false); });
      s->timer->start(*s->timeout);
    }
  }

  // True when the signal fired, false when the time ran out.
  bool await_resume() noexcept {
    state_->disconnect();
    return state_->fired;
  }

 private:
  // Kept at one address while suspended; the awaiter itself may be moved before that.
  struct State {
    State(T* o, Signal sig, std::optional<std::chrono::milliseconds> t) : object(o), signal(sig), timeout(t) {}
    ~State() { disconnect(); }
    void wake(bool didFire) {
      if (woken) return;
      woken = true;
      fired = didFire;
      disconnect();
      auto h = handle;
      // Resumed from the event loop; dropped if the waiting coroutine is destroyed first.
      QMetaObject::invokeMethod(&context, [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void disconnect() {
      QObject::disconnect(signalConnection);
      QObject::disconnect(destroyedConnection);
      if (timer) timer->stop();
    }
    QPointer<T> object;
    Signal signal;
    std::optional<std::chrono::milliseconds> timeout;
    QObject context;
    std::unique_ptr<QTimer> timer;
    QMetaObject::Connection signalConnection;
    QMetaObject::Connection destroyedConnection;
    std::coroutine_handle<> handle;
    bool woken = false;
    bool fired = false;
  };
  std::unique_ptr<State> state_;
};

template <typename T, typename Signal>
SignalWait<T, Signal> waitForSignal(T* object, Signal signal,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return SignalWait<T, Signal>(object, signal, timeout);
}

}  // namespace vexmora
