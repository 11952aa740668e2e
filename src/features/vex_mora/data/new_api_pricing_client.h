#pragma once
// The client of the service's price list and the one rule by which service origins are
// trimmed before paths are joined to them.
//
//   QString base = NewApiPricingClient::normalizeBaseUrl(" https://relay.example/// ");
//   NewApiPricingClient anonymous;                           // signed out: a client of its own
//   PricingApiResponse list = co_await anonymous.fetchPricing(base);
//   list = co_await NewApiPricingClient::fetchPricingWithDio(dio);   // signed in: the shared client
//
//   auto pricing = container.read(newApiPricingProvider);    // follows user, origin, refresh
//   std::optional<PricingApiResponse> current = co_await pricing->value();   // throws the fetch error
//   container.read(newApiPricingRefreshProvider)->bump();    // asks for a new fetch
//
// Failures: std::invalid_argument "empty base url"; http::FormatError with the service's
// message, "pricing success=false" or "unexpected ... JSON root: <kind>"; http::DioException
// "HTTP <code>" for an answer other than 200, and the HTTP clients' own errors for
// transport failures, time-outs and refused status codes. The status read never fails a list.
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "features/vex_mora/data/pricing_model_dto.h"

class QNetworkAccessManager;

namespace vexmora {

class NewApiDio;

struct NewApiPricingTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds receive{45000};  // the longest silence while the answer arrives
};

class NewApiPricingClient {
 public:
  using Timeouts = NewApiPricingTimeouts;

  explicit NewApiPricingClient(Timeouts timeouts = {});
  ~NewApiPricingClient();
  NewApiPricingClient(const NewApiPricingClient&) = delete;
  NewApiPricingClient& operator=(const NewApiPricingClient&) = delete;

  // The client must outlive the fetch.
  QCoro::Task<PricingApiResponse> fetchPricing(QString baseUrl);
  static QCoro::Task<PricingApiResponse> fetchPricingWithDio(std::shared_ptr<NewApiDio> client);

  // Trims the text once, then drops every trailing "/"; nothing else changes.
  static QString normalizeBaseUrl(const QString& text);

 private:
  struct Answer;
  QCoro::Task<Answer> get(QString url);

  Timeouts timeouts_;
  std::unique_ptr<QNetworkAccessManager> manager_;
};

// Change signal for a new fetch; its value only ever grows.
class NewApiPricingRefresh : public QObject {
  Q_OBJECT
 public:
  int value() const { return value_; }
  void bump();

 Q_SIGNALS:
  void changed();

 private:
  int value_ = 0;
};

// The fetched price list: none when no service origin is resolved. A change of the signed-in
// user, the origin, the shared client (signed in) or the refresh counter starts a new fetch at
// the next read.
class NewApiPricing : public QObject {
  Q_OBJECT
 public:
  explicit NewApiPricing(StateContainer& container);

  QCoro::Task<std::optional<PricingApiResponse>> value();
  void invalidate();

 Q_SIGNALS:
  // The next value() fetches again.
  void changed();

 private:
  QCoro::Task<std::optional<PricingApiResponse>> fetch();

  StateContainer& container_;
  SharedTask<std::optional<PricingApiResponse>> current_;
};

// Kept alive.
extern const ProviderKey<NewApiPricingRefresh> newApiPricingRefreshProvider;
// Auto-dispose.
extern const ProviderKey<NewApiPricing> newApiPricingProvider;
// Time-outs of the signed-out client; tests shorten them.
extern const ProviderKey<NewApiPricingClient::Timeouts> newApiPricingTimeoutsProvider;

}  // namespace vexmora
