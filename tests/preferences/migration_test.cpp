/*
 * Tests how PreferencesMigration upgrades a PreferenceStore to version 1, and the value tables of
 * PreferencesVersion1Migration. Each table case seeds its own file and migrates it. It then
 * compares the full key set twice: in memory, and after reopening the file, both through
 * contents(). Other tests check the log lines for each step and for a rerun. They also check that
 * a failed write throws PreferenceStoreError and records no version, and that each old string maps
 * to its new service mode, IPv6 mode and domain strategy.
 */
#include <QDir>

#include "preferences_fixture.h"

namespace vexmora::test {
namespace {

using MigrationTest = PreferencesFixture;
using Values = std::map<QString, PreferenceValue>;

// get() is dereferenced without a check because every key that keys() lists is expected to hold a
// value.
std::map<QString, PreferenceValue> contents(const PreferenceStore& store) {
  Values out;
  for (const auto& key : store.keys()) out.emplace(key, *store.get(key));
  return out;
}

TEST_F(MigrationTest, BringsTheStoreToVersionOne) {
  // seed is written before migrating, and expected is the whole store afterwards. A store without
  // a version counts as version 0. For example, "tun" becomes "vpn", "enable" becomes
  // "prefer_ipv4", and localDns-port is renamed to direct-port while keeping 6450. A legacy key
  // holding a value of an unexpected kind is kept as is. Stores at version 1 or 2 are not touched
  // at all.
  struct Case {
    const char* name;
    Values seed;
    Values expected;
  } cases[] = {
      {"fresh start", {}, {{"preferences_version", qint64(1)}}},
      {"legacy options",
       {{"service-mode", QString("tun")},
        {"ipv6-mode", QString("enable")},
        {"remote-domain-dns-strategy", QString("auto")},
        {"localDns-port", qint64(6450)}},
       {{"service-mode", QString("vpn")},
        {"ipv6-mode", QString("prefer_ipv4")},
        {"remote-dns-domain-strategy", QString("")},
        {"direct-port", qint64(6450)},
        {"preferences_version", qint64(1)}}},
      {"new-style values are not known to the old step",
       {{"preferences_version", qint64(0)},
        {"ipv6-mode", QString("prefer_ipv6")},
        {"direct-domain-dns-strategy", QString("prefer_ipv6")}},
       {{"ipv6-mode", QString("ipv4_only")},
        {"direct-dns-domain-strategy", QString("")},
        {"preferences_version", qint64(1)}}},
      {"dropped keys",
       {{"execute-config-as-is", true},
        {"enable-tun", true},
        {"set-system-proxy", false},
        {"cron_profiles_update", QString("x")},
        {"model_routing_mode", QString("cloudProxy")}},
       {{"model_routing_mode", QString("cloudProxy")}, {"preferences_version", qint64(1)}}},
      {"a legacy key of another kind is left alone",
       {{"service-mode", qint64(3)}, {"localDns-port", QString("53")}},
       {{"service-mode", qint64(3)}, {"localDns-port", QString("53")}, {"preferences_version", qint64(1)}}},
      {"already current",
       {{"preferences_version", qint64(1)}, {"service-mode", QString("tun")}, {"enable-tun", true}},
       {{"preferences_version", qint64(1)}, {"service-mode", QString("tun")}, {"enable-tun", true}}},
      {"newer than this build",
       {{"preferences_version", qint64(2)}, {"ipv6-mode", QString("enable")}},
       {{"preferences_version", qint64(2)}, {"ipv6-mode", QString("enable")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file named after it, so no case sees the keys of another.
    const QString path = dir.filePath(QString("%1.json").arg(c.name));
    auto seeded = sync(PreferenceStore::open(path));
    for (const auto& [key, value] : c.seed) sync(seeded->set(key, value));
    sync(PreferencesMigration(seeded).migrate());
    EXPECT_EQ(contents(*seeded), c.expected);
    // Reopening the path shows that the migrated content reached the file and not only the
    // in-memory store.
    EXPECT_EQ(contents(*sync(PreferenceStore::open(path))), c.expected) << "the file holds the result";
  }
}

// Each renamed key logs one message under the version-1 step's logger, in the order shown. The
// migration logger adds a start line, a step line and a timing line.
TEST_F(MigrationTest, LogsEachStep) {
  sync(store->setString("service-mode", "systemProxy"));
  sync(store->setString("ipv6-mode", "only"));
  sync(store->setString("remote-domain-dns-strategy", "preferIpv4"));
  sync(store->setString("direct-domain-dns-strategy", "ipv6Only"));
  sync(store->setInt("localDns-port", 53));
  sync(PreferencesMigration(store).migrate());

  const auto steps = log->messages("PreferencesVersion1Migration");
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "changing service-mode from [systemProxy] to [system-proxy]",
                       "changing ipv6-mode from [only] to [ipv6_only]",
                       "changing [remote-domain-dns-strategy] = [preferIpv4] to [remote-dns-domain-strategy] = [prefer_ipv4]",
                       "changing [direct-domain-dns-strategy] = [ipv6Only] to [direct-dns-domain-strategy] = [ipv6_only]",
                       "changing [localDns-port] to [direct-port]",
                   }));
  const auto lines = log->messages("PreferencesMigration");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "migrating from v[0] to v[1]");
  EXPECT_EQ(lines[1], "step [0](v1)");
  // rfind with position 0 is a starts-with test. The duration varies between runs, so only its
  // surrounding text is checked.
  EXPECT_EQ(lines[2].rfind("migration took [", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2].substr(lines[2].size() - 3), "]ms");

  // Clearing the records leaves only the rerun's messages to compare.
  log->records.clear();
  sync(PreferencesMigration(store).migrate());
  // The rerun finds version 1 already stored, so it runs no step and logs a single line.
  EXPECT_EQ(log->messages("PreferencesMigration"), std::vector<std::string>{"already using the latest version (v1)"});
}

TEST_F(MigrationTest, AFailedWritePropagatesAndKeepsTheOldVersion) {
  const QString folder = dir.filePath("locked");
  const QString path = folder + "/preferences.json";
  auto seeded = sync(PreferenceStore::open(path));
  sync(seeded->setString("service-mode", "tun"));
  // The folder turns into a file: every later write fails.
  ASSERT_TRUE(QDir(folder).removeRecursively());
  QFile blocker(folder);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  // The in-memory store keeps neither the version nor the mapped value, even though "tun" would
  // otherwise become "vpn".
  EXPECT_THROW(sync(PreferencesMigration(seeded).migrate()), PreferenceStoreError);
  EXPECT_FALSE(seeded->contains("preferences_version"));
  EXPECT_EQ(seeded->getString("service-mode"), QString("tun"));
}

// Each row passes one old string to all three mappers. The empty row shows the fallback of each:
// "system-proxy", "ipv4_only" and "". The mappers are independent: "preferIpv4" maps to a domain
// strategy of prefer_ipv4, while its IPv6 mode falls back to ipv4_only.
TEST_F(MigrationTest, ValueTables) {
  struct Row {
    const char* old;
    const char* serviceMode;
    const char* ipv6Mode;
    const char* domainStrategy;
  } rows[] = {
      {"proxy", "proxy", "ipv4_only", ""},
      {"system-proxy", "system-proxy", "ipv4_only", ""},
      {"vpn", "vpn", "ipv4_only", ""},
      {"systemProxy", "system-proxy", "ipv4_only", ""},
      {"tun", "vpn", "ipv4_only", ""},
      {"ipv4_only", "system-proxy", "ipv4_only", "ipv4_only"},
      {"prefer_ipv4", "system-proxy", "prefer_ipv4", "prefer_ipv4"},
      {"ipv6_only", "system-proxy", "ipv6_only", "ipv6_only"},
      {"prefer_ipv6", "system-proxy", "ipv4_only", ""},
      {"disable", "system-proxy", "ipv4_only", ""},
      {"enable", "system-proxy", "prefer_ipv4", ""},
      {"prefer", "system-proxy", "prefer_ipv6", ""},
      {"only", "system-proxy", "ipv6_only", ""},
      {"auto", "system-proxy", "ipv4_only", ""},
      {"preferIpv6", "system-proxy", "ipv4_only", "prefer_ipv6"},
      {"preferIpv4", "system-proxy", "ipv4_only", "prefer_ipv4"},
      {"ipv4Only", "system-proxy", "ipv4_only", "ipv4_only"},
      {"ipv6Only", "system-proxy", "ipv4_only", "ipv6_only"},
      {"", "system-proxy", "ipv4_only", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.old);
    EXPECT_EQ(PreferencesVersion1Migration::serviceMode(r.old), r.serviceMode);
    EXPECT_EQ(PreferencesVersion1Migration::ipv6Mode(r.old), r.ipv6Mode);
    EXPECT_EQ(PreferencesVersion1Migration::domainStrategy(r.old), r.domainStrategy);
  }
}

}  // namespace
}  // namespace vexmora::test
