/*
 * Tests the three helpers that decide whether a tool's saved settings point at the expected
 * endpoint and carry the expected key: endpoint comparison, key-suffix comparison, and the
 * combined on-disk verdict. Each test walks a table of rows and prints the row's inputs when an
 * expectation fails, so a broken row can be found at once.
 */
#include <gtest/gtest.h>

#include "core/vex_mora/tool_config/tool_binding_verification.h"

namespace vexmora::tool_config {
namespace {

// One row: the URL read from a tool's settings, the URL it is meant to reach, and whether they
// should count as the same target.
struct EndpointCase {
  const char* found;
  const char* expected;
  bool matches;
};

TEST(EndpointsMatchVexMoraTarget, ComparesSchemeHostPortAndPath) {
  const std::vector<EndpointCase> cases = {
      {"http://localhost:18721/v1", "http://127.0.0.1:18721/v1", true},
      {"http://127.0.0.1:18721", "http://127.0.0.1:18721/v1", true},
      {"http://127.0.0.1:18721/", "http://127.0.0.1:18721/v1/", true},
      {"http://127.0.0.1:18722/v1", "http://127.0.0.1:18721/v1", false},
      {"http://[::1]:18721/v1", "http://127.0.0.1:18721/v1", false},
      {"https://svc.example", "https://svc.example:443", true},
      {"http://svc.example", "http://svc.example:80/v1", true},
      {"http://svc.example", "http://svc.example:8080", false},
      {"https://svc.example", "http://svc.example", false},
      {"HTTPS://svc.example/v1", "https://svc.example", true},
      {"https://SVC.example/api/v1", "https://svc.example", true},
      {"https://svc.example/x/api/v1/", "https://svc.example/x", true},
      {"https://svc.example/x", "https://svc.example/y", false},
      {"https://svc.example/X", "https://svc.example/x", false},
      {"https://www.qorvels.com/v1", "https://qorvels.com", true},
      {"https://www.api.vexmora.io", "https://api.vexmora.io/v1", true},
      {"https://www.other.example", "https://other.example", false},
      {"https://svc.example/v1?x=1#f", "https://user@svc.example", true},
      {"  https://svc.example/v1  ", "https://svc.example", true},
      {"svc.example/v1/", "SVC.EXAMPLE/v1", true},
      {"www.qorvels.com", "qorvels.com", false},
      {"", "https://svc.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpointsMatchVexMoraTarget(c.found, c.expected), c.matches) << c.found << " vs " << c.expected;
}

TEST(KeySuffixMatches, MaskedAndPlainSuffixes) {
  // Its last four characters, "wxyz", are the tail that every masked form below must end with.
  const std::string key = "sk-abcdefghijwxyz";
  struct Case {
    std::optional<std::string> found;
    bool matches;
  };
  // A suffix matches when it is the expected tail behind asterisks, bullets or middle dots, or a
  // plain tail of at least three key characters. Two-character tails, wrong tails, empty text and
  // a missing value all fail.
  const std::vector<Case> cases = {
      {"****wxyz", true},
      {"\u2022\u2022\u2022xyz", true},
      {"\u00b7\u00b7 xyz", true},
      {"wxyz", true},
      {"ijwxyz", true},
      {"xyz", true},
      {"yz", false},
      {"****yz", false},
      {"####wxyz", true},  // not a mask, but it ends with the expected suffix
      {"****abcd", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keySuffixMatches(std::string("****wxyz"), c.found, key), c.matches) << c.found.value_or("<none>");
  // A two-character suffix only matches when it is exactly the expected one.
  EXPECT_TRUE(keySuffixMatches(std::string("yz"), std::string("yz"), key));
  // A short key has no expected suffix; only the plain tail can match.
  EXPECT_TRUE(keySuffixMatches(std::nullopt, std::string("**bcd"), "sk-abcd"));
  // With no expected suffix, "xbcd" is not the end of "sk-abcd", so the leading asterisks cannot
  // rescue it.
  EXPECT_FALSE(keySuffixMatches(std::nullopt, std::string("**xbcd"), "sk-abcd"));
  // '#' is not accepted as a mask character, and "##bcd" is not itself a tail of the key, so this
  // fails.
  EXPECT_FALSE(keySuffixMatches(std::nullopt, std::string("##bcd"), "sk-abcd"));
}

// Builds a managed result holding only the two fields the verifier reads: the endpoint and the
// masked key suffix.
ToolConfigResult found(std::optional<std::string> endpoint, std::optional<std::string> suffix) {
  ToolConfigResult r;
  r.state = ToolConfigState::managed;
  r.endpoint = std::move(endpoint);
  r.apiKeySuffix = std::move(suffix);
  return r;
}

TEST(VerifyVexMoraToolBindingOnDisk, EndpointAndKeyAreJudgedApart) {
  const std::string key = "sk-abcdefghijwxyz";
  const std::string expected = "http://127.0.0.1:18721/v1";
  struct Case {
    const char* name;
    std::string key;
    ToolConfigResult result;
    VexMoraBindingVerification verdict;
  };
  // The endpoint and the key each produce their own flag, so one can pass while the other fails.
  // Key and endpoint are trimmed first. A blank key, or a missing or blank endpoint, yields
  // kVexMoraBindingNothingToVerify instead of a two-false verdict.
  const std::vector<Case> cases = {
      {"both", key, found("http://127.0.0.1:18721", "****wxyz"), {true, true}},
      {"endpoint_only", key, found("http://127.0.0.1:18721", "****0000"), {true, false}},
      {"key_only", key, found("https://elsewhere.example", "****wxyz"), {false, true}},
      {"neither", key, found("https://elsewhere.example", "****0000"), {false, false}},
      {"trimmed_key", "  " + key + " ", found(" http://127.0.0.1:18721/v1 ", "****wxyz"), {true, true}},
      {"empty_key", "  ", found("http://127.0.0.1:18721", "****wxyz"), kVexMoraBindingNothingToVerify},
      {"no_endpoint", key, found(std::nullopt, "****wxyz"), kVexMoraBindingNothingToVerify},
      {"blank_endpoint", key, found("  ", "****wxyz"), kVexMoraBindingNothingToVerify},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyVexMoraToolBindingOnDisk(c.key, expected, c.result), c.verdict) << c.name;
}

}  // namespace
}  // namespace vexmora::tool_config
