// The price list: the base-URL rule, the lenient records, the icon, ratio and tag rules, both
// fetch modes against a fake service and the provider that follows user, origin and refresh.
#include <QSignalSpy>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "features/vex_mora/data/new_api_pricing_client.h"
#include "service_fixture.h"

namespace vexmora::test {
namespace {

using http::DioException;
using http::DioExceptionType;

// Parses text whose root must be a JSON object; as_object throws for any other root, so every
// fixture string here is an object.
boost::json::object objectOf(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(NormalizeBaseUrl, TrimsOnceThenDropsEveryTrailingSlash) {
  struct Case {
    const char* input;
    const char* expected;
  };
  for (const Case& c : {Case{"  https://relay.example/api///  ", "https://relay.example/api"},
                        Case{"", ""}, Case{"   ", ""}, Case{"/", ""}, Case{"https://relay.example/v1", "https://relay.example/v1"},
                        Case{"https://relay.example/ /", "https://relay.example/ "},
                        Case{"https://relay.example//a//b/", "https://relay.example//a//b"},
                        Case{"relay.example", "relay.example"}}) {
    // The streamed input is printed only when the expectation fails, so the failing case is named
    // in the output.
    EXPECT_EQ(NewApiPricingClient::normalizeBaseUrl(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
        << "'" << c.input << "'";
  }
}

// Each field is coerced rather than rejected. vendor_id 3.9 truncates to 3, quota_type "1" becomes
// 1, the non-numeric model_ratio "abc" falls back to 0.0, "0.25" is parsed, and null owner_by
// becomes empty text. enable_groups keeps entries as written, including the blank one and the
// number 5 as "5". supported_endpoint_types is trimmed and loses its blank entry.
TEST(PricingModelDto, ReadsOddValuesLeniently) {
  const PricingModelDto m = PricingModelDto::fromJson(objectOf(R"({
      "model_name": "gpt-x", "description": "d", "icon": "OpenAI", "tags": "a,b", "vendor_id": 3.9,
      "quota_type": "1", "model_ratio": "abc", "model_price": "0.25", "owner_by": null,
      "completion_ratio": 2, "enable_groups": [" vip ", "", 5], "supported_endpoint_types": [" openai ", "", "x"]})"));
  EXPECT_EQ(m.modelName, "gpt-x");
  EXPECT_EQ(m.description, std::optional<QString>("d"));
  EXPECT_EQ(m.icon, std::optional<QString>("OpenAI"));
  EXPECT_EQ(m.vendorId, 3);
  EXPECT_EQ(m.quotaType, 1);
  EXPECT_EQ(m.modelRatio, 0.0);
  EXPECT_EQ(m.modelPrice, 0.25);
  EXPECT_EQ(m.ownerBy, "");
  EXPECT_EQ(m.completionRatio, 2.0);
  EXPECT_EQ(m.enableGroups, (QStringList{" vip ", "", "5"}));
  EXPECT_EQ(m.supportedEndpointTypes, (QStringList{"openai", "x"}));

  // A numeric model_name becomes "7" and enable_groups given as text yields an empty list. The
  // non-numeric vendor_id gives 0 and the exponent form "1e-3" reads as 0.001. Null or absent
  // optional texts stay nullopt rather than empty.
  const PricingModelDto empty = PricingModelDto::fromJson(objectOf(R"({"model_name": 7, "enable_groups": "vip",
      "vendor_id": "x", "model_ratio": "1e-3", "description": null})"));
  EXPECT_EQ(empty.modelName, "7");
  EXPECT_TRUE(empty.enableGroups.isEmpty());
  EXPECT_EQ(empty.vendorId, 0);
  EXPECT_EQ(empty.modelRatio, 0.001);
  EXPECT_EQ(empty.description, std::nullopt);
  EXPECT_EQ(empty.icon, std::nullopt);
  EXPECT_EQ(empty.tags, std::nullopt);
}

// Non-object entries ("stray", 3) are dropped from data and the remaining models keep their order.
TEST(PricingApiResponse, ReadsTheWholeList) {
  const PricingApiResponse list = PricingApiResponse::fromJson(objectOf(R"({
      "data": [{"model_name": "a"}, "stray", 3, {"model_name": "b"}],
      "vendors": [{"id": 2, "name": "zeta"}, {"id": "1", "name": "Alpha", "icon": "a.png"}, 4, {"id": 3, "name": "beta"}],
      "group_ratio": {" vip ": 0.5, "default": "1", "bad": "x"},
      "usable_group": {" vip ": null, "  ": "blank", "default": "Default group"},
      "supported_endpoint": {"openai": "plain", "anthropic": {"path": "/v1/messages", "method": "get"},
                             " ": {"path": "/x"}, "gemini": {}},
      "auto_groups": [" default ", "", 7]})"),
                                                               "https://relay.example");
  ASSERT_EQ(list.models.size(), 2u);
  EXPECT_EQ(list.models[0].modelName, "a");
  EXPECT_EQ(list.models[1].modelName, "b");
  // Vendors drop the non-object 4, take the text id "1" as 1, and come out sorted by name: Alpha,
  // beta, zeta.
  ASSERT_EQ(list.vendors.size(), 3u);
  EXPECT_EQ(list.vendors[0].name, "Alpha");
  EXPECT_EQ(list.vendors[0].id, 1);
  EXPECT_EQ(list.vendors[1].name, "beta");
  EXPECT_EQ(list.vendors[2].name, "zeta");
  EXPECT_EQ(list.baseUrl, "https://relay.example");
  // group_ratio keys are kept untrimmed (" vip "), "1" reads as 1.0 and the unparsable "x" as 0.0.
  EXPECT_EQ(list.groupRatio, (PricingTextMap<double>{{" vip ", 0.5}, {"default", 1.0}, {"bad", 0.0}}));
  // usable_group keys are trimmed, a blank key is dropped, and a null value is replaced by its own
  // key, so " vip ": null becomes "vip" → "vip".
  EXPECT_EQ(list.usableGroup, (PricingTextMap<QString>{{"vip", "vip"}, {"default", "Default group"}}));
  // Endpoints keep their source order. A plain string value or an empty object gives an empty path
  // and method "POST", a given method is upper-cased ("get" → "GET"), and the blank key is
  // dropped, leaving 3 entries.
  ASSERT_EQ(list.supportedEndpoint.size(), 3u);
  EXPECT_EQ(list.supportedEndpoint[0], (std::pair<QString, EndpointInfoDto>{"openai", EndpointInfoDto{"", "POST"}}));
  EXPECT_EQ(list.supportedEndpoint[1],
            (std::pair<QString, EndpointInfoDto>{"anthropic", EndpointInfoDto{"/v1/messages", "GET"}}));
  EXPECT_EQ(list.supportedEndpoint[2], (std::pair<QString, EndpointInfoDto>{"gemini", EndpointInfoDto{"", "POST"}}));
  // auto_groups are trimmed, blank entries are dropped and the number 7 becomes "7"; status stays
  // nullopt because fromJson does not read one.
  EXPECT_EQ(list.autoGroups, (QStringList{"default", "7"}));
  EXPECT_EQ(list.status, std::nullopt);

  // A data object instead of a list, a list for group_ratio and text for usable_group each leave
  // their collection empty instead of failing.
  const PricingApiResponse bare = PricingApiResponse::fromJson(objectOf(R"({"data": {"model_name": "a"},
      "group_ratio": [1], "usable_group": "x"})"), "");
  EXPECT_TRUE(bare.models.empty());
  EXPECT_TRUE(bare.groupRatio.empty());
  EXPECT_TRUE(bare.usableGroup.empty());
}

TEST(PricingIcons, ResolvedIconUrlFollowsTheIconKind) {
  const QString base = "https://relay.example";
  struct Case {
    std::optional<QString> icon;
    std::optional<QString> expected;
  };
  const std::vector<Case> cases = {
      {"OpenAI", "asset://assets/images/lobe_icons/openai.svg"},
      {" Qwen2.5 ", "asset://assets/images/lobe_icons/qwen2-5.svg"},
      {"Claude (new)!", "asset://assets/images/lobe_icons/claudenew.svg"},
      {"icons/a.png", base + "/icons/a.png"},
      {"/a.png", base + "/a.png"},
      {"logo.svg", base + "/logo.svg"},
      {"LOGO.PNG", base + "/LOGO.PNG"},
      {"https://cdn.example/x.png", "https://cdn.example/x.png"},
      {"http://cdn.example/x", "http://cdn.example/x"},
      {"HTTPS://cdn.example/x.png", base + "/HTTPS://cdn.example/x.png"},
      {"!!!", base + "/!!!"},  // a slug that normalises to nothing is taken as a path
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PricingModelDto model;
    model.icon = c.icon;
    // The model gets the base with trailing slashes and the vendor gets it bare, yet both must
    // yield the same URL, so the base is normalised before joining.
    EXPECT_EQ(model.resolvedIconUrl(base + "///"), c.expected) << c.icon.value_or("<none>").toStdString();
    PricingVendorDto vendor;
    vendor.icon = c.icon;
    EXPECT_EQ(vendor.resolvedIconUrl(base), c.expected) << c.icon.value_or("<none>").toStdString();
  }
}

// The result is the lowest finite ratio among the model's groups. Groups missing from the map, NaN
// and infinity are skipped, and when none remain the result is 1.0. A ratio of 0.0 ("free") counts
// as a real minimum. Keys match exactly, so " vip " does not find "vip".
TEST(PricingGroups, EffectiveMinGroupRatio) {
  const PricingTextMap<double> ratios = {{"vip", 0.5}, {"default", 1.0}, {"free", 0.0},
                                         {"nan", std::numeric_limits<double>::quiet_NaN()},
                                         {"inf", std::numeric_limits<double>::infinity()}};
  struct Case {
    QStringList groups;
    double expected;
  };
  for (const Case& c : {Case{{"default", "vip"}, 0.5}, Case{{"unknown"}, 1.0}, Case{{}, 1.0}, Case{{"free"}, 0.0},
                        Case{{"nan", "default"}, 1.0}, Case{{"nan"}, 1.0}, Case{{"inf"}, 1.0},
                        Case{{" vip "}, 1.0}}) {
    PricingModelDto model;
    model.enableGroups = c.groups;
    EXPECT_EQ(model.effectiveMinGroupRatio(ratios), c.expected) << c.groups.join(",").toStdString();
  }
}

// Text tags are split on the ASCII comma, the full-width comma "，" and "|", and each part is
// trimmed with empty parts dropped. Text that parses as a JSON array is read as a list instead,
// dropping empty strings, keeping entries untrimmed and turning numbers into text. "[a, b" is not
// valid JSON, so it falls back to the text split and gives "[a" and "b".
TEST(PricingTags, TagPartsSplitTextOrReadAJsonList) {
  struct Case {
    std::optional<QString> tags;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("推理,工具 | 文件"), {QStringLiteral("推理"), QStringLiteral("工具"), QStringLiteral("文件")}},
      {QStringLiteral("a，b,,c|"), {"a", "b", "c"}},
      {R"(["a", "", "b"])", {"a", "b"}},
      {R"([" a ", 3])", {" a ", "3"}},
      {"[a, b", {"[a", "b"}},
      {"  ", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    PricingModelDto model;
    model.tags = c.tags;
    EXPECT_EQ(model.tagParts(), c.expected) << c.tags.value_or("<none>").toStdString();
  }
}

// An explicit boolean success false yields nullopt even when data is present, but the text "false"
// does not. Fields come from "data" when it is an object and from the root otherwise, as in the
// case where data is "x". Missing fields default to "USD", the generic currency sign ¤ and a
// custom rate of 0.
TEST(NewApiStatusDto, TryParseReadsDataOrTheRoot) {
  struct Case {
    const char* json;
    std::optional<NewApiStatusDto> expected;
  };
  const std::vector<Case> cases = {
      {R"({"success": false, "data": {"usd_exchange_rate": 7}})", std::nullopt},
      {R"({"success": true, "data": {"usd_exchange_rate": "7.2", "quota_display_type": "CNY",
           "custom_currency_symbol": "R$", "custom_currency_exchange_rate": 5}})",
       NewApiStatusDto{7.2, "CNY", "R$", 5.0}},
      {R"({"usd_exchange_rate": 7, "data": "x"})", NewApiStatusDto{7.0, "USD", QStringLiteral("\u00A4"), 0.0}},
      {R"({"success": "false", "data": {}})", NewApiStatusDto{}},
  };
  for (const Case& c : cases) EXPECT_EQ(NewApiStatusDto::tryParse(objectOf(c.json)), c.expected) << c.json;
}

// What a failed fetch raised.
struct Failure {
  // none means the task finished without throwing; status and fromSharedClient are filled only for
  // a DioException.
  enum Kind { none, argument, format, dio, other } kind = none;
  std::string message;
  int status = 0;
  bool fromSharedClient = false;
};

template <typename T>
Failure failureKind(QCoro::Task<T>&& task) {
  const std::exception_ptr error = failureOf(std::move(task));
  Failure f;
  if (!error) return f;
  try {
    std::rethrow_exception(error);
  } catch (const std::invalid_argument& e) {
    f = {Failure::argument, e.what()};
  } catch (const http::FormatError& e) {
    f = {Failure::format, e.what()};
  } catch (const DioException& e) {
    f = {Failure::dio, e.message().value_or(""), e.response() ? e.response()->statusCode : 0,
         dynamic_cast<const NewApiDioException*>(&e) != nullptr};
  } catch (const std::exception& e) {
    f = {Failure::other, e.what()};
  }
  return f;
}

// A minimal successful list with one model in group "default"; kStatus gives a rate of 7.3 and the
// CNY display.
constexpr const char* kList =
    R"({"success":true,"data":[{"model_name":"gpt-x","enable_groups":["default"]}],"usable_group":{"default":""}})";
constexpr const char* kStatus = R"({"success":true,"data":{"usd_exchange_rate":7.3,"quota_display_type":"CNY"}})";

class PricingFetchTest : public ServiceFixture {
 protected:
  QString origin() const { return QString::fromStdString(service.origin()); }
};

// The padded origin with trailing slashes is normalised, then /api/pricing and /api/status are
// requested in that order, and the parsed status is attached to the list. The Set-Cookie on the
// first answer does not come back on the second request, and neither request carries new-api-user.
TEST_F(PricingFetchTest, SignedOutFetchUsesItsOwnClientAndAddsTheStatus) {
  service.answer("GET /api/pricing", 200, kList, {{"Set-Cookie", "tracker=1; Path=/"}});
  service.answer("GET /api/status", 200, kStatus);
  NewApiPricingClient client;
  const PricingApiResponse list = sync(client.fetchPricing(" " + origin() + "// "));
  ASSERT_EQ(list.models.size(), 1u);
  EXPECT_EQ(list.models[0].modelName, "gpt-x");
  EXPECT_EQ(list.baseUrl, origin());
  EXPECT_EQ(list.status, (NewApiStatusDto{7.3, "CNY", QStringLiteral("\u00A4"), 0.0}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/pricing");
  EXPECT_EQ(requests[1].path, "/api/status");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("cookie"), "");  // no jar: the answer's cookie is not sent back
    EXPECT_EQ(r.header("new-api-user"), "");
  }
}

// Each status failure (success false, 500, a non-object root, invalid JSON, an empty 204) still
// returns the list, only without status. A new client is used per case.
TEST_F(PricingFetchTest, SignedOutStatusFailuresLeaveTheListWithoutStatus) {
  service.answer("GET /api/pricing", 200, kList);
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {200, R"({"success":false,"data":{"usd_exchange_rate":7}})"},
           {500, kStatus},
           {200, "[1,2]"},
           {200, "not json"},
           {204, ""}}) {
    service.answer("GET /api/status", status, body);
    NewApiPricingClient client;
    const PricingApiResponse list = sync(client.fetchPricing(origin()));
    EXPECT_EQ(list.models.size(), 1u) << status << " " << body;
    EXPECT_EQ(list.status, std::nullopt) << status << " " << body;
  }
}

// Pricing failures map as follows. success false raises a FormatError carrying the message, or
// "pricing success=false" when the message is null or missing. A non-object root is named in the
// message and invalid JSON is also a FormatError. Status 204 and 404 raise a DioException with
// that status.
TEST_F(PricingFetchTest, SignedOutFailures) {
  struct Case {
    int status;
    std::string body;
    Failure::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {200, R"({"success":false,"message":"pricing disabled"})", Failure::format, "pricing disabled"},
      {200, R"({"success":false,"message":null})", Failure::format, "pricing success=false"},
      {200, R"({"success":false})", Failure::format, "pricing success=false"},
      {200, R"(["a"])", Failure::format, "unexpected JSON root: array"},
      {200, R"("text")", Failure::format, "unexpected JSON root: string"},
      {200, "<html>", Failure::format, ""},
      {204, "", Failure::dio, "HTTP 204"},
      {404, R"({"success":false})", Failure::dio, ""},  // the client's own refusal
  };
  for (const Case& c : cases) {
    service.answer("GET /api/pricing", c.status, c.body);
    NewApiPricingClient client;
    const Failure f = failureKind(client.fetchPricing(origin()));
    EXPECT_EQ(f.kind, c.kind) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message) << c.body;
    }
    if (c.kind == Failure::dio) {
      EXPECT_EQ(f.status, c.status);
    }
  }
  // The status endpoint is only asked after pricing succeeds, so none of these cases reached it.
  EXPECT_TRUE(service.requestsTo("/api/status").empty());

  NewApiPricingClient client;
  // " / " trims to "/", which then loses its slash, so the argument check fails before any request
  // is made.
  const Failure blank = failureKind(client.fetchPricing(" / "));
  EXPECT_EQ(blank.kind, Failure::argument);
  EXPECT_EQ(blank.message, "empty base url");
}

TEST_F(PricingFetchTest, SignedOutReceiveTimeOutEndsTheFetch) {
  service.on("GET /api/pricing", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::json(200, kList);
    r.delayMs = 400;
    return r;
  });
  // The answer is held 400 ms, which exceeds the 50 ms bound but not the 2000 ms one. The fetch
  // must end with a receiveTimeout, and any other outcome is reported with its text.
  NewApiPricingClient client(NewApiPricingTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(50)});
  const std::exception_ptr error = failureOf(client.fetchPricing(origin()));
  try {
    std::rethrow_exception(error);
  } catch (const DioException& e) {
    EXPECT_EQ(e.type(), DioExceptionType::receiveTimeout);
  } catch (...) {
    ADD_FAILURE() << textOf(error);
  }
}

// The shared client sends the signed-in id as new-api-user, and the list's baseUrl comes from that
// client's origin. Status failures, including 401 and 503, again leave status unset without
// failing the fetch.
TEST_F(PricingFetchTest, SignedInFetchGoesThroughTheSharedClient) {
  signIn("42");
  service.answer("GET /api/pricing", 200, kList);
  service.answer("GET /api/status", 200, kStatus);
  const PricingApiResponse list = sync(NewApiPricingClient::fetchPricingWithDio(dio()));
  EXPECT_EQ(list.models.size(), 1u);
  EXPECT_EQ(list.baseUrl, origin());
  ASSERT_TRUE(list.status.has_value());
  EXPECT_EQ(list.status->quotaDisplayType, "CNY");
  EXPECT_EQ(service.requestsTo("/api/pricing").at(0).header("new-api-user"), "42");

  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {401, kStatus}, {200, ""}, {200, "[1]"}, {503, kStatus}, {200, R"({"success":false})"}}) {
    service.answer("GET /api/status", status, body);
    const PricingApiResponse again = sync(NewApiPricingClient::fetchPricingWithDio(dio()));
    EXPECT_EQ(again.models.size(), 1u) << status << " " << body;
    EXPECT_EQ(again.status, std::nullopt) << status << " " << body;
  }
}

// Messages differ from the own client: an empty 200 body is a DioException "HTTP 200", and the
// root error names "/api/pricing". Only the 503 case surfaces as a NewApiDioException; the rest
// are plain DioException or FormatError.
TEST_F(PricingFetchTest, SignedInFailures) {
  signIn("42");
  struct Case {
    int status;
    std::string body;
    Failure::Kind kind;
    std::string message;
    bool fromSharedClient;
  };
  const std::vector<Case> cases = {
      {404, R"({"success":false})", Failure::dio, "HTTP 404", false},
      {200, "", Failure::dio, "HTTP 200", false},
      {503, R"({"success":false})", Failure::dio, "", true},
      {200, R"([1])", Failure::format, "unexpected /api/pricing JSON root: array", false},
      {200, R"({"success":false,"message":"no"})", Failure::format, "no", false},
      {200, R"({"success":false})", Failure::format, "pricing success=false", false},
      {401, R"({"success":false})", Failure::dio, "HTTP 401", false},  // last: it starts the login cleanup
  };
  for (const Case& c : cases) {
    service.answer("GET /api/pricing", c.status, c.body);
    const Failure f = failureKind(NewApiPricingClient::fetchPricingWithDio(dio()));
    EXPECT_EQ(f.kind, c.kind) << c.status << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message) << c.status << " " << c.body;
    }
    EXPECT_EQ(f.fromSharedClient, c.fromSharedClient) << c.status << " " << c.body;
    if (c.kind == Failure::dio) {
      EXPECT_EQ(f.status, c.status);
    }
  }
  EXPECT_TRUE(service.requestsTo("/api/status").empty());
}

TEST_F(PricingFetchTest, ProviderFollowsUserOriginAndRefresh) {
  service.answer("GET /api/pricing", 200, kList);
  service.answer("GET /api/status", 200, kStatus);
  auto pricing = container->read(newApiPricingProvider);
  // Both value() calls are taken before either is awaited, so a single request proves that the
  // in-flight fetch is shared.
  QSignalSpy changed(pricing.get(), &NewApiPricing::changed);

  // Signed out: the own client; concurrent readers share one fetch.
  auto first = pricing->value();
  auto second = pricing->value();
  EXPECT_EQ(sync(std::move(first))->models.size(), 1u);
  EXPECT_EQ(sync(std::move(second))->models.size(), 1u);
  ASSERT_EQ(service.requestsTo("/api/pricing").size(), 1u);
  EXPECT_EQ(service.requestsTo("/api/pricing")[0].header("user-agent").find("VexMora"), std::string::npos);
  // Once settled, the value is cached: this read makes no new request.
  sync(pricing->value());
  EXPECT_EQ(service.requestsTo("/api/pricing").size(), 1u);

  // A bump on the refresh provider emits changed and makes the next read fetch again.
  container->read(newApiPricingRefreshProvider)->bump();
  EXPECT_GE(changed.count(), 1);
  sync(pricing->value());
  EXPECT_EQ(service.requestsTo("/api/pricing").size(), 2u);

  // Signing in switches to the shared client, once for the preference and the client rebuild.
  signIn("42");
  sync(pricing->value());
  auto fetches = service.requestsTo("/api/pricing");
  // Three fetches in total, so signing in costs exactly one fetch even though both the preference
  // and the client change.
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(fetches[2].header("new-api-user"), "42");

  // A new origin: fetched there; no origin: none.
  FakeService other;
  other.answer("GET /api/pricing", 200, R"({"success":true,"data":[]})");
  setPref(Preferences::newApiBaseUrl, QString::fromStdString(other.origin()));
  EXPECT_TRUE(sync(pricing->value())->models.empty());
  EXPECT_EQ(other.requestsTo("/api/pricing").size(), 1u);
  // An empty resolved origin makes the value nullopt instead of an error, and no request is made.
  container->set(newApiResolvedBaseUrlProvider, std::make_shared<QString>(QString()));
  EXPECT_EQ(sync(pricing->value()), std::nullopt);

  // A failed fetch is the provider's failure.
  container->set(newApiResolvedBaseUrlProvider, std::make_shared<QString>(origin()));
  service.answer("GET /api/pricing", 200, R"({"success":false,"message":"down"})");
  // The FormatError message from the failed fetch reaches the provider's reader unchanged.
  EXPECT_EQ(failureKind(pricing->value()).message, "down");
}

}  // namespace
}  // namespace vexmora::test
