#pragma once
// The gateway with its real forwarding step, talking to fake upstreams on 127.0.0.1.
#include "gateway_fixture.h"

namespace vexmora::test {

class RecordingLogSink : public LocalProxyLogSink {
 public:
  std::vector<LocalProxyLogEntry> entries;
  void add(LocalProxyLogEntry entry) override { entries.push_back(std::move(entry)); }
};

class ForwardingFixture : public GatewayFixture {
 protected:
  ForwardingFixture() { useRecordingForwarder = false; }

  LocalProxyServerOptions options() override {
    auto o = GatewayFixture::options();
    o.timings.upstreamHeaders = upstreamHeaders;
    o.timings.upstreamHeadersForImages = upstreamHeadersForImages;
    o.timings.upstreamIdleClose = upstreamIdleClose;
    o.timings.retryWait = [this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
      waits.push_back(ms.count());
      co_return;
    };
    return o;
  }

  void SetUp() override {
    GatewayFixture::SetUp();
    server->setLogStore(logSink);
    server->setOnLocalForwardUsage([this](const LocalForwardUsage& u) { usages.push_back(u); });
    server->setBugReporter([this](const std::string&, const std::string& op, const std::string& e) {
      bugReports.push_back(op + ": " + e);
    });
  }

  void routeTo(const std::string& base, const std::string& provider = "openai", std::vector<std::string> allowed = {}) {
    server->updateConfig(makeConfig({makeRoute("1", std::move(allowed), "upstream-secret-key", provider, base)}));
  }

  std::chrono::milliseconds upstreamHeaders{120000};
  std::chrono::milliseconds upstreamHeadersForImages{300000};
  std::chrono::milliseconds upstreamIdleClose{90000};
  std::vector<long long> waits;
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  std::vector<LocalForwardUsage> usages;
  std::vector<std::string> bugReports;
};

inline boost::json::value parseJson(const std::string& text) {
  bool ok = false;
  auto v = json::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return v;
}

}  // namespace vexmora::test
