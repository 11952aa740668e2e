// The merged model list against a fake service: which platform models the user's groups allow,
// which credentials count as enabled, the channel entries and labels, and when it is read again.
#include <QSignalSpy>

#include "features/ai_chat/data/merged_model_list_provider.h"
#include "features/vex_mora/data/new_api_pricing_client.h"
#include "service/service_fixture.h"

namespace vexmora::test {
namespace {

using ai_chat::ChannelModelEntry;
using ai_chat::MergedModelList;
using ai_chat::mergedModelListProvider;
using ai_chat::MergedModelListSource;

// Sets only the fields that labels and channel entries read; the rest keep their defaults.
// Equality checks against parsed credentials therefore set mode and baseUrl by hand, as done for
// `work` below.
ByokCredentialInfo credential(std::int64_t id, std::string name, std::string provider,
                              std::vector<std::string> allowlist = {}) {
  ByokCredentialInfo c;
  c.id = id;
  c.name = std::move(name);
  c.provider = std::move(provider);
  c.modelAllowlist = std::move(allowlist);
  return c;
}

// A platform entry's label is its trimmed vendor, or "" when there is none. A credential entry
// uses its trimmed name, else its trimmed provider, else "Credential <id>". isPlatform means
// exactly "no credential".
TEST(MergedModelListRecords, ChannelLabels) {
  struct Case {
    ChannelModelEntry entry;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{"gpt-x", std::nullopt, std::string(" OpenAI ")}, "OpenAI"},
      {{"gpt-x", std::nullopt, std::nullopt}, ""},
      {{"gpt-x", credential(7, " Work ", "openai"), std::nullopt}, "Work"},
      {{"gpt-x", credential(7, "  ", " xai "), std::nullopt}, "xai"},
      {{"gpt-x", credential(9, "", ""), std::nullopt}, "Credential 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.entry.channelLabel(), c.label);
    EXPECT_EQ(c.entry.isPlatform(), !c.entry.credential.has_value());
  }
}

TEST(MergedModelListRecords, AllIdsOnceButEntriesPerChannel) {
  MergedModelList list;
  list.platformModels = {"b", "gpt-x"};
  list.vendorByModel = {{"gpt-x", "OpenAI"}};
  list.credentials = {credential(1, "Work", "openai", {"gpt-x", "a"}), credential(2, "", "xai", {"z", "a"})};
  // allModelIds is the sorted, de-duplicated union of the platform models and every allowlist: "a"
  // is in two allowlists and appears once.
  EXPECT_EQ(list.allModelIds(), (std::vector<std::string>{"a", "b", "gpt-x", "z"}));
  // channelEntries keeps one entry per channel and does not sort. Platform models come first, with
  // vendors from vendorByModel; then each credential's allowlist follows in its own order.
  const auto entries = list.channelEntries();
  const std::vector<ChannelModelEntry> expected = {
      {"b", std::nullopt, std::nullopt},          {"gpt-x", std::nullopt, std::string("OpenAI")},
      {"gpt-x", list.credentials[0], std::nullopt}, {"a", list.credentials[0], std::nullopt},
      {"z", list.credentials[1], std::nullopt},     {"a", list.credentials[1], std::nullopt}};
  EXPECT_EQ(entries, expected);
  // Both views of the empty list are empty.
  EXPECT_TRUE(MergedModelList::empty().allModelIds().empty());
  EXPECT_TRUE(MergedModelList::empty().channelEntries().empty());
}

// The pricing fixture mixes in edge cases: a padded " vip " and a blank usable-group key, a vendor
// with id 0, a blank vendor name and a duplicate id 3. Models include padded and blank names,
// groups that are not usable, an empty group list, missing or unknown vendor ids and a non-object
// "stray" element.
constexpr const char* kPricing = R"({"success": true,
  "usable_group": {" vip ": null, "default": "Default", "  ": "blank"},
  "vendors": [{"id": 1, "name": " OpenAI "}, {"id": 0, "name": "Zero"}, {"id": 2, "name": "  "},
              {"id": 3, "name": "Anthropic"}, {"id": 3, "name": "Claude Inc"}],
  "data": [
    {"model_name": " gpt-x ", "enable_groups": ["default"], "vendor_id": 1},
    {"model_name": "claude", "enable_groups": ["other", " vip "], "vendor_id": 3},
    {"model_name": "gpt-x", "enable_groups": ["vip"], "vendor_id": 3},
    {"model_name": "Zeta", "enable_groups": ["default"], "vendor_id": 0},
    {"model_name": "blank-vendor", "enable_groups": ["default"], "vendor_id": 2},
    {"model_name": "unknown-vendor", "enable_groups": ["default"], "vendor_id": 99},
    {"model_name": "closed", "enable_groups": ["enterprise"], "vendor_id": 1},
    {"model_name": "no-groups", "enable_groups": [], "vendor_id": 1},
    {"model_name": "   ", "enable_groups": ["default"]},
    {"model_name": "ümlaut", "enable_groups": ["default"]},
    "stray"]})";

// The credentials fixture mixes types. Ids and statuses come as numbers, strings and floats; one
// allowlist is the string "all"; one status is missing; non-object items are included. The test
// below shows which of them count as enabled.
constexpr const char* kCredentials = R"({"success": true, "data": [
  {"id": 7, "status": 1, "name": " Work ", "provider": "openai", "mode": "local_forwarding",
   "base_url": "https://api.example/v1", "model_allowlist": [" gpt-x ", "", "o3"]},
  {"id": "8", "status": "1", "provider": "xai", "model_allowlist": "all"},
  {"id": 9, "status": 2, "name": "Disabled", "model_allowlist": ["m"]},
  {"id": 10, "name": "No status", "model_allowlist": ["m"]},
  {"id": 11, "status": 1.0, "name": "Fraction", "model_allowlist": ["m"]},
  {"id": 12.0, "status": 1, "model_allowlist": ["n"]},
  "stray", 5]})";

class MergedModelListTest : public ServiceFixture {
 protected:
  // Awaits the provider's current value on the test's event loop.
  MergedModelList read() { return sync(container->read(mergedModelListProvider)->value()); }
  // Counts the credential-list requests the fake service received, which tells whether a read was
  // served from a shared or cached result.
  size_t listings() const { return service.requestsTo("/api/user/self/byok/credentials").size(); }
};

// With no user or a blank user id, the empty list comes back without any request, even though a
// pricing answer is set up.
TEST_F(MergedModelListTest, SignedOutGetsTheEmptyListWithoutAsking) {
  service.answer("GET /api/pricing", 200, kPricing);
  EXPECT_EQ(read(), MergedModelList::empty());
  signIn("   ");
  EXPECT_EQ(read(), MergedModelList::empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(MergedModelListTest, PlatformModelsByUsableGroupAndEnabledCredentials) {
  signIn("42");
  service.answer("GET /api/pricing", 200, kPricing);
  service.answer("GET /api/user/self/byok/credentials", 200, kCredentials);
  const MergedModelList list = read();

  // Platform models are those with an enable group among the usable groups, matched after trimming
  // (" vip " matches "vip"). Names are trimmed, de-duplicated and sorted in byte order, so "Zeta"
  // comes before the lower-case names and "ümlaut" comes last. "closed", "no-groups" and the blank
  // name drop out.
  EXPECT_EQ(list.platformModels,
            (std::vector<std::string>{"Zeta", "blank-vendor", "claude", "gpt-x", "unknown-vendor", "ümlaut"}));
  // Vendors with id 0, a blank name or an unknown id are dropped. For the duplicate id 3 the later
  // name wins. gpt-x keeps the vendor of its first row even though a later row names vendor 3.
  EXPECT_EQ(list.vendorByModel, (std::map<std::string, std::string>{{"gpt-x", "OpenAI"}, {"claude", "Claude Inc"}}));

  // Enabled means status 1 as an integer or as the string "1"; status 2, a missing status and 1.0
  // are skipped. Allowlists are trimmed with blanks dropped, "all" becomes an empty allowlist, a
  // string id "8" is read as 8, and the fractional id 12.0 reads as 0 while the credential is
  // kept. Names stay untrimmed (" Work ").
  ByokCredentialInfo work = credential(7, " Work ", "openai", {"gpt-x", "o3"});
  work.mode = "local_forwarding";
  work.baseUrl = "https://api.example/v1";
  const ByokCredentialInfo xai = credential(8, "", "xai");
  const ByokCredentialInfo fractionalId = credential(0, "", "", {"n"});
  EXPECT_EQ(list.credentials, (std::vector<ByokCredentialInfo>{work, xai, fractionalId}));

  std::vector<std::pair<std::string, std::string>> labelled;
  // Credential 8's empty allowlist contributes no entries. The id-0 credential has neither name
  // nor provider, so its label falls back to "Credential 0".
  for (const auto& entry : list.channelEntries()) labelled.emplace_back(entry.modelId, entry.channelLabel());
  EXPECT_EQ(labelled, (std::vector<std::pair<std::string, std::string>>{
                          {"Zeta", ""}, {"blank-vendor", ""}, {"claude", "Claude Inc"}, {"gpt-x", "OpenAI"},
                          {"unknown-vendor", ""}, {"ümlaut", ""}, {"gpt-x", "Work"}, {"o3", "Work"},
                          {"n", "Credential 0"}}));
  EXPECT_EQ(list.allModelIds(), (std::vector<std::string>{"Zeta", "blank-vendor", "claude", "gpt-x", "n", "o3",
                                                          "unknown-vendor", "ümlaut"}));
  const auto sent = service.requestsTo("/api/user/self/byok/credentials");
  ASSERT_EQ(sent.size(), 1u);
  // The credential listing carries the signed-in user id in the new-api-user header.
  EXPECT_EQ(sent[0].header("new-api-user"), "42");
}

// Pricing and credentials fail independently. An error status or success:false on pricing empties
// only platformModels. Any credential failure (401, 503, success:false, non-array data or
// non-JSON) empties only the credentials.
TEST_F(MergedModelListTest, AFailingPartStaysEmptyAndTheOtherStands) {
  signIn("42");
  struct Case {
    int pricingStatus;
    std::string pricingBody;
    int credentialStatus;
    std::string credentialBody;
    size_t platformModels;
    size_t credentials;
  };
  const std::vector<Case> cases = {
      {500, "{}", 200, kCredentials, 0, 3},
      {200, R"({"success":false,"message":"off"})", 200, kCredentials, 0, 3},
      {200, kPricing, 401, kCredentials, 6, 0},
      {200, kPricing, 200, R"({"success":false,"data":[]})", 6, 0},
      {200, kPricing, 200, R"({"success":true,"data":{"id":7}})", 6, 0},
      {200, kPricing, 200, "not json", 6, 0},
      {200, kPricing, 503, kCredentials, 6, 0},
      {404, "{}", 500, "{}", 0, 0},
  };
  for (const Case& c : cases) {
    service.answer("GET /api/pricing", c.pricingStatus, c.pricingBody);
    service.answer("GET /api/user/self/byok/credentials", c.credentialStatus, c.credentialBody);
    // Both providers are invalidated so each row's answers are fetched again rather than taken
    // from the previous row's cached result.
    container->read(mergedModelListProvider)->invalidate();
    container->read(newApiPricingProvider)->invalidate();
    const MergedModelList list = read();
    // The status pair is streamed into the message to say which row failed, since there is no
    // SCOPED_TRACE here.
    EXPECT_EQ(list.platformModels.size(), c.platformModels) << c.pricingStatus << " / " << c.credentialStatus;
    EXPECT_EQ(list.credentials.size(), c.credentials) << c.pricingStatus << " / " << c.credentialStatus;
    // A 401 ends the login; sign in again for the next case.
    EXPECT_TRUE(waitUntil([&] { return !container->read(AuthSessionManagerProvider)->busy(); }));
    signIn("42");
  }
}

// Reads are shared and cached. Calls made while a read runs share it, and later calls reuse the
// result. invalidate() and the pricing refresh bump force new listings. A user change reads again
// with the new header, and signing out gives the empty list.
TEST_F(MergedModelListTest, ReadAgainWhenUserPriceListOrCallerAsks) {
  signIn("42");
  service.answer("GET /api/pricing", 200, kPricing);
  service.answer("GET /api/user/self/byok/credentials", 200, kCredentials);
  auto source = container->read(mergedModelListProvider);
  QSignalSpy changed(source.get(), &MergedModelListSource::changed);

  auto first = source->value();
  auto second = source->value();  // shares the running read
  EXPECT_EQ(sync(std::move(first)), sync(std::move(second)));
  sync(source->value());
  // Three value() calls so far, one credentials request.
  EXPECT_EQ(listings(), 1u);

  source->invalidate();
  sync(source->value());
  // Invalidation alone forces exactly one new listing.
  EXPECT_EQ(listings(), 2u);

  service.answer("GET /api/user/self/byok/credentials", 200, R"({"success":true,"data":[]})");
  // Bumping the pricing refresh re-reads both parts: listings go from 2 to 3 and pricing requests
  // from 1 to 2.
  container->read(newApiPricingRefreshProvider)->bump();
  EXPECT_TRUE(sync(source->value()).credentials.empty());
  EXPECT_EQ(listings(), 3u);
  EXPECT_EQ(service.requestsTo("/api/pricing").size(), 2u);

  signIn("43");
  sync(source->value());
  EXPECT_EQ(service.requestsTo("/api/user/self/byok/credentials").back().header("new-api-user"), "43");

  signIn("");
  EXPECT_EQ(sync(source->value()), MergedModelList::empty());
  // The test requires at least four changed signals over invalidation, the refresh bump and the
  // sign-ins; the exact count is not pinned.
  EXPECT_GE(changed.count(), 4);
}

}  // namespace
}  // namespace vexmora::test
