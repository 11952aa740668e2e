/*
 * Table tests for the pure detection rules: masked key suffixes, and the classification of
 * endpoint URLs as the service's own, loopback or private LAN. They also cover mapping written
 * route model ids back to picker form and reading a value out of a TOML line. The endpoint rows
 * also require urlLooksLikeVexMoraRelay to equal the OR of the three classifiers for every URL.
 */
#include <gtest/gtest.h>

#include "core/vex_mora/tool_config/tool_detection_rules.h"

namespace vexmora::tool_config {
namespace {

using Opt = std::optional<std::string>;

TEST(KeySuffix, EightCharactersOrMore) {
  // A key needs at least eight characters: "sk-1234" (7) gives nothing, while "sk-12345" (8) gives
  // "****2345", four asterisks plus the last four characters.
  EXPECT_EQ(keySuffix(std::nullopt), std::nullopt);
  EXPECT_EQ(keySuffix(std::string("")), std::nullopt);
  EXPECT_EQ(keySuffix(std::string("sk-1234")), std::nullopt);
  EXPECT_EQ(keySuffix(std::string("sk-12345")), "****2345");
  EXPECT_EQ(keySuffix(std::string("sk-abcdefghijwxyz")), "****wxyz");
}

struct EndpointCase {
  Opt url;
  // The expected answers of isVexMoraEndpoint, isLoopbackEndpoint and isPrivateLanEndpoint for one
  // URL.
  bool vexmora, loopback, privateLan;
};

TEST(EndpointTests, ClassifyHosts) {
  const std::vector<std::string> gateways = {"http://127.0.0.1:18721/"};
  const std::string base = "https://Relay.Example.org/";
  const std::vector<EndpointCase> cases = {
      {std::nullopt, false, false, false},
      {"  ", false, false, false},
      {"https://api.qorvels.com/v1", true, false, false},
      {"https://VexMora.dev", true, false, false},
      {"https://relay.example.org/v1", true, false, false},
      {"https://relay.example.organic", true, false, false},  // substring tests, not host comparisons
      {"http://127.0.0.1:18721/v1", true, true, false},
      {"http://127.0.0.1:9999", false, true, false},
      {"http://LOCALHOST:3000", false, true, false},
      {"http://[::1]:3000", false, true, false},
      {"localhost:3000", false, true, false},
      {"http://evil.example/?next=127.0.0.1", false, false, false},
      {"http://10.1.2.3", false, false, true},
      {"http://172.16.0.1", false, false, true},
      {"http://172.31.255.255:8080", false, false, true},
      {"http://172.32.0.1", false, false, false},
      {"http://192.168.1.20:18721", false, false, true},
      {"http://192.169.1.20", false, false, false},
      {"http://169.254.1.1", false, false, false},
      {"http://10.1.2.3.4", false, false, false},
      {"http://10.1.2.300", false, false, false},
      {"10.1.2.3", false, false, false},
      {"https://other.example", false, false, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.url.value_or("<none>");
    EXPECT_EQ(isVexMoraEndpoint(c.url, base, gateways), c.vexmora) << shown;
    EXPECT_EQ(isLoopbackEndpoint(c.url), c.loopback) << shown;
    EXPECT_EQ(isPrivateLanEndpoint(c.url), c.privateLan) << shown;
    EXPECT_EQ(urlLooksLikeVexMoraRelay(c.url, base, gateways), c.vexmora || c.loopback || c.privateLan) << shown;
  }
  // The production domain is a setting; an empty one matches nothing.
  EXPECT_TRUE(isVexMoraEndpoint(std::string("https://api.maker.example"), "", {}, "maker.example"));
  EXPECT_FALSE(isVexMoraEndpoint(std::string("https://api.maker.example"), "", {}, ""));
  // An empty gateway entry and an empty domain match nothing, rather than every URL.
  EXPECT_FALSE(isVexMoraEndpoint(std::string("https://x.example"), "", {""}, ""));
}

TEST(NormalizeVexMoraRouteModelForPicker, MapsWrittenFormsBack) {
  // Input is trimmed. "vexmora/route-N:model" and "vex_mora/routeN:model" become
  // "vexmora-route-N/model", keeping any later colons in the model. The platform form becomes
  // "vexmora-platform/model". A non-numeric route, an empty model or an upper-case prefix is
  // returned unchanged. A missing or blank value gives "".
  const std::vector<std::pair<Opt, std::string>> cases = {
      {std::nullopt, ""},
      {"  ", ""},
      {" vexmora-route-12/gpt-4o ", "vexmora-route-12/gpt-4o"},
      {"vexmora/route-12:gpt-4o", "vexmora-route-12/gpt-4o"},
      {"vex_mora/route3:claude:x", "vexmora-route-3/claude:x"},
      {"vexmora/platform:gpt-5", "vexmora-platform/gpt-5"},
      {"vex_mora/platform:gpt-5", "vexmora-platform/gpt-5"},
      {"vexmora/route-x:gpt", "vexmora/route-x:gpt"},
      {"vex_mora/route3:", "vex_mora/route3:"},
      {"VEXMORA/platform:gpt", "VEXMORA/platform:gpt"},
      {"claude-sonnet-4", "claude-sonnet-4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeVexMoraRouteModelForPicker(in), out) << in.value_or("<none>");
}

TEST(ExtractTomlValue, ValueAfterTheFirstEquals) {
  // The value is the trimmed text after the first '=', with one matching pair of quotes removed.
  // No '=', nothing after it, or an empty quoted value gives no value. An unquoted value keeps a
  // trailing # comment, and a lone or mismatched quote is left in place.
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"base_url = \"https://x/v1\"", "https://x/v1"},
      {"base_url='https://x'", "https://x"},
      {"base_url = https://x # note", "https://x # note"},
      {"base_url = \"\"", std::nullopt},
      {"base_url =", std::nullopt},
      {"base_url", std::nullopt},
      {"base_url = \"", "\""},
      {"base_url = \"a=b\"", "a=b"},
      {"base_url = 'mixed\"", "'mixed\""},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(extractTomlValue(line), value) << line;
}

}  // namespace
}  // namespace vexmora::tool_config
