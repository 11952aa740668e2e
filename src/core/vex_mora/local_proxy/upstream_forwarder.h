#pragma once
// Carries routed requests to their upstreams: conversion, the target URL, header rules, the
// route's credential, retries, time-outs, the relay of the answer, one log entry per exchange
// and the usage hand-off.
#include <memory>

#include "core/vex_mora/local_proxy/local_proxy_server.h"
#include "core/vex_mora/local_proxy/response_relay.h"

namespace vexmora::local_proxy {

class UpstreamClient;
class UpstreamCall;

class UpstreamForwarder : public LocalProxyForwarder {
 public:
  explicit UpstreamForwarder(LocalProxyServer& server);
  ~UpstreamForwarder() override;

  QCoro::Task<void> forward(std::shared_ptr<HttpExchange> exchange, LocalProxyRoute route, QByteArray body,
                            std::optional<std::string> modelName) override;
  void closeUpstreamClient() override;

  // Created on first use and shared by every forwarded request until closed.
  UpstreamClient& obtainUpstreamClient();

 private:
  LocalProxyServer& server_;
  std::unique_ptr<UpstreamClient> client_;
};

// The relay branches; each answers the client and returns what passed.
QCoro::Task<ResponseCapture> streamResponse(UpstreamCall& upstream, HttpExchange& client);
QCoro::Task<ResponseCapture> handleUpstreamErrorResponse(UpstreamCall& upstream, HttpExchange& client);
QCoro::Task<ResponseCapture> handleStreamingConversion(UpstreamCall& upstream, HttpExchange& client,
                                                       ApiProtocol inbound, ApiProtocol upstreamProtocol);
QCoro::Task<ResponseCapture> handleNonStreamingConversion(UpstreamCall& upstream, HttpExchange& client,
                                                          ApiProtocol inbound, ApiProtocol upstreamProtocol);
void respondNormalizedTimeout(HttpExchange& client, const std::string& message);

}  // namespace vexmora::local_proxy
