// The wallet quota snapshot against a fake service, its lenient numbers and the used share.
#include <boost/json.hpp>

#include "features/ai_chat/data/ai_chat_wallet_quota_provider.h"
#include "service/service_fixture.h"

namespace vexmora::test {
namespace {

using ai_chat::AiChatWalletQuotaSnapshot;
using ai_chat::AiChatWalletQuotaSnapshotProvider;

// usedFraction is used divided by quota plus used, clamped to 0..1, and 1.0 when that sum is not
// positive. For example, 100 over 300+100 gives 0.25. -100 over 300+(-100)=200 gives -0.5 and
// clamps to 0, 300 over 200 clamps to 1, and -5+2=-3 gives 1. INT64_MAX twice gives 0.5, so the
// sum must not overflow as a 64-bit integer.
TEST(WalletQuota, UsedFraction) {
  struct Case {
    std::int64_t quota;
    std::int64_t used;
    double fraction;
  };
  for (const Case& c : {Case{0, 0, 1.0}, Case{300, 100, 0.25}, Case{-5, 2, 1.0}, Case{0, 50, 1.0},
                        Case{100, 0, 0.0}, Case{-100, 300, 1.0}, Case{300, -100, 0.0},
                        Case{INT64_MAX, INT64_MAX, 0.5}}) {
    EXPECT_DOUBLE_EQ((AiChatWalletQuotaSnapshot{c.quota, c.used}.usedFraction()), c.fraction)
        << c.quota << " " << c.used;
  }
}

// parseQuotaInt rounds numbers half away from zero (2.5 to 3, -2.5 to -3, 2.4 to 2) and saturates
// 1e30 to INT64_MAX. It accepts strings holding an integer with surrounding spaces, and yields 0
// for decimal strings, other text, null, booleans, arrays and a null pointer.
TEST(WalletQuota, ParseQuotaInt) {
  struct Case {
    const char* json;
    std::int64_t expected;
  };
  for (const Case& c : {Case{"12", 12}, Case{"-3", -3}, Case{"2.5", 3}, Case{"-2.5", -3}, Case{"2.4", 2},
                        Case{"\"42\"", 42}, Case{"\" 7 \"", 7}, Case{"\"4.5\"", 0}, Case{"\"abc\"", 0},
                        Case{"null", 0}, Case{"true", 0}, Case{"[1]", 0}, Case{"1e30", INT64_MAX}}) {
    const boost::json::value value = boost::json::parse(c.json);
    EXPECT_EQ(ai_chat::parseQuotaInt(&value), c.expected) << c.json;
  }
  EXPECT_EQ(ai_chat::parseQuotaInt(nullptr), 0);
}

class WalletQuotaTest : public ServiceFixture {
 protected:
  // Blocks until the provider's current value is ready; std::nullopt is what the failing cases
  // below expect.
  std::optional<AiChatWalletQuotaSnapshot> read() {
    return sync(container->read(AiChatWalletQuotaSnapshotProvider)->value());
  }
};

// Status must answer 200 with success true and object data, though its fields may be missing; the
// user record must answer 200 with a boolean true success and object data. Missing quota fields
// read as 0, and string or fractional values go through parseQuotaInt, so 99.5 becomes 100.
TEST_F(WalletQuotaTest, SnapshotFromTheUserRecordWhenBothAnswersAreGood) {
  signIn("42");
  struct Case {
    int statusCode;
    std::string status;
    int userCode;
    std::string user;
    std::optional<AiChatWalletQuotaSnapshot> expected;
  };
  const std::string okStatus = R"({"success":true,"data":{"quota_display_type":"USD"}})";
  const std::vector<Case> cases = {
      {200, okStatus, 200, R"({"success":true,"data":{"quota":300,"used_quota":100}})", AiChatWalletQuotaSnapshot{300, 100}},
      {200, okStatus, 200, R"({"success":true,"data":{"quota":"250","used_quota":99.5}})", AiChatWalletQuotaSnapshot{250, 100}},
      {200, okStatus, 200, R"({"success":true,"data":{}})", AiChatWalletQuotaSnapshot{0, 0}},
      {200, R"({"success":true,"data":{}})", 200, R"({"success":true,"data":{"quota":1}})", AiChatWalletQuotaSnapshot{1, 0}},
      {200, R"({"success":false,"data":{}})", 200, R"({"success":true,"data":{"quota":1}})", std::nullopt},
      {200, R"({"success":true,"data":[]})", 200, R"({"success":true,"data":{"quota":1}})", std::nullopt},
      {500, okStatus, 200, R"({"success":true,"data":{"quota":1}})", std::nullopt},
      {200, okStatus, 200, R"({"success":true,"data":"1"})", std::nullopt},
      {200, okStatus, 200, R"({"success":"true","data":{"quota":1}})", std::nullopt},
      {200, okStatus, 200, "oops", std::nullopt},
      {200, okStatus, 503, R"({"success":true,"data":{"quota":1}})", std::nullopt},
  };
  for (const Case& c : cases) {
    service.answer("GET /api/status", c.statusCode, c.status);
    service.answer("GET /api/user/self", c.userCode, c.user);
    // The snapshot is kept until invalidated, so without this every case would see the first
    // case's result.
    container->read(AiChatWalletQuotaSnapshotProvider)->invalidate();
    EXPECT_EQ(read(), c.expected) << c.status << " / " << c.user;
  }
}

TEST_F(WalletQuotaTest, BothRequestsRunAtOnceAndTheSnapshotIsKeptUntilInvalidated) {
  signIn("42");
  std::atomic<int> inFlight{0};
  std::atomic<int> peak{0};
  // Builds a handler that counts overlapping calls and raises peak to the highest count seen; the
  // 150 ms sleep keeps both requests in flight together if they are started concurrently.
  auto slow = [&](std::string body) {
    return [&, body](const FakeRequest&) {
      const int now = ++inFlight;
      // On failure compare_exchange_weak reloads seen, so the loop ends once this store succeeds
      // or another thread has already stored a count at least as high.
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      --inFlight;
      return FakeResponse::json(200, body);
    };
  };
  service.on("GET /api/status", slow(R"({"success":true,"data":{}})"));
  service.on("GET /api/user/self", slow(R"({"success":true,"data":{"quota":5,"used_quota":5}})"));
  EXPECT_EQ(read(), (AiChatWalletQuotaSnapshot{5, 5}));
  // Two means the status and user requests overlapped rather than running one after the other.
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(read(), (AiChatWalletQuotaSnapshot{5, 5}));
  // The second read came from the kept snapshot, so the user record was fetched only once.
  EXPECT_EQ(service.requestsTo("/api/user/self").size(), 1u);
  container->read(AiChatWalletQuotaSnapshotProvider)->invalidate();
  read();
  EXPECT_EQ(service.requestsTo("/api/user/self").size(), 2u);
}

}  // namespace
}  // namespace vexmora::test
