/*
 * Checks how the app builds its identity. It covers user-agent token cleaning, the assembly and
 * capping of the user-agent string, the pending form, and the device form factor. It also covers
 * the English OS-version text, the text forms and equality of AppInfoEntity, and release keys. The
 * later tests drive buildAppInfoEntity through a ScriptedPlatform whose package, device and OS
 * answers can be changed or made to throw. The last two tests load the entity through a
 * StateContainer, where it is built once and later reads return the first record.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>
#include <unordered_set>

#include "core/app_info/app_info.h"
#include "core/app_info/user_agent.h"
#include "identity_fixture.h"

namespace vexmora {
namespace {

// One row: the raw text, the length cap handed to sanitizeUaToken, and the token it must return.
struct SanitizeCase {
  std::string input;
  std::size_t cap;
  std::string expected;
};

// The rows set out the rules. Separators such as spaces, parentheses, commas and semicolons become
// "_", runs of "_" collapse to one, and edge "_" and spaces are trimmed. Control bytes vanish
// without leaving a separator ("tab\there\x01" gives "tabhere"). Dots, "~!@#" and digits survive.
// Input with nothing usable, including "" and "_", gives "unknown". The cap cuts last, after
// trimming: "abc def" with cap 4 gives "abc_".
TEST(UserAgentToken, SanitisesAsSpecifiedForEveryInputShape) {
  const std::vector<SanitizeCase> cases = {
      {"Mac (M1; 2021)", 48, "Mac_M1_2021"},
      {"1.2.3", 32, "1.2.3"},
      {"a,b;c(d)e f", 48, "a_b_c_d_e_f"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 48, "unknown"},  // only non-ASCII
      {"", 24, "unknown"},
      {"_", 24, "unknown"},
      {"  padded  ", 24, "padded"},
      {"__x__y__", 24, "x_y"},
      {"tab\there\x01", 24, "tabhere"},
      {"caf\xc3\xa9 2", 24, "caf_2"},
      {std::string(60, '9'), 32, std::string(32, '9')},
      {"abc def", 4, "abc_"},  // the cut may leave a trailing "_"
      {"~!@#", 16, "~!@#"},
  };
  // Streaming the input makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(sanitizeUaToken(c.input, c.cap), c.expected) << "input: " << c.input;
}

// Each value exercises a rule. The model's parentheses and semicolon are cleaned, the OS version's
// spaces become "_", and the label "linux" maps to Device/desktop.
UserAgentParams sampleParams() {
  UserAgentParams p;
  p.buildNumber = "45";
  p.deviceModel = "Mac (M1; 2021)";
  p.environment = Environment::dev;
  p.operatingSystem = "linux";
  p.operatingSystemVersion = "linux Debian_GNU_Linux_12_bookworm";
  p.release = Release::general;
  p.version = "1.2.3";
  return p;
}

// The fixed token order is VexMora/version, the OS label in parentheses, Device/, OS/, Build/,
// Release/, Env/ and Model/.
TEST(UserAgent, HasTheTokensInOrder) {
  EXPECT_EQ(buildVexMoraUserAgent(sampleParams()),
            "VexMora/1.2.3 (linux) Device/desktop OS/linux_Debian_GNU_Linux_12_bookworm Build/45 Release/general "
            "Env/dev Model/Mac_M1_2021");
}

// Empty and whitespace-only values both count as blank and drop the whole Build/ and Model/ tokens
// rather than leaving them empty.
TEST(UserAgent, LeavesOutBlankBuildAndModel) {
  for (const std::string blank : {"", "   "}) {
    auto p = sampleParams();
    p.buildNumber = blank;
    p.deviceModel = blank;
    EXPECT_EQ(buildVexMoraUserAgent(p),
              "VexMora/1.2.3 (linux) Device/desktop OS/linux_Debian_GNU_Linux_12_bookworm Release/general Env/dev");
  }
}

// The caps, traced from the expected text: the version is cut from 60 to 32 characters, and the
// 23-character OS label "averyveryverylongosname" to 16. The OS version is cut from 70 to 48, the
// build from 30 to 24 and the model from 50 to 48.
TEST(UserAgent, CapsEachToken) {
  auto p = sampleParams();
  p.version = std::string(60, '7');
  p.operatingSystem = "averyveryverylongosname";
  p.operatingSystemVersion = std::string(70, 'v');
  p.buildNumber = std::string(30, 'b');
  p.deviceModel = std::string(50, 'm');
  EXPECT_EQ(buildVexMoraUserAgent(p), "VexMora/" + std::string(32, '7') + " (averyveryverylon) Device/desktop OS/" +
                                          std::string(48, 'v') + " Build/" + std::string(24, 'b') +
                                          " Release/general Env/dev Model/" + std::string(48, 'm'));
}

// The pending form always has the version 0.0.0-pending, OS/pending, Release/general and Env/prod,
// with no Build or Model tokens. Only the label in parentheses varies.
TEST(UserAgent, PendingForm) {
  EXPECT_EQ(buildPendingVexMoraUserAgent("macos"),
            "VexMora/0.0.0-pending (macos) Device/desktop OS/pending Release/general Env/prod");
  // The expectation assumes the host running the tests resolves to the label "linux".
  EXPECT_EQ(buildPendingVexMoraUserAgent(resolveOperatingSystemLabelForUserAgent()),
            "VexMora/0.0.0-pending (linux) Device/desktop OS/pending Release/general Env/prod");
}

// Matching ignores case and surrounding spaces. "web" maps to web, "ios" and "android" map to
// mobile, and anything else, even "", maps to desktop.
TEST(UserAgent, DeviceFormFactor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web", "web"}, {" Web ", "web"}, {"ios", "mobile"}, {"ANDROID", "mobile"},
      {"macos", "desktop"}, {"linux", "desktop"}, {"", "desktop"}};
  for (const auto& [os, expected] : cases) EXPECT_EQ(resolveDeviceFormFactor(os), expected) << os;
}

// Builds the macOS device facts from a release string and numeric parts so the table rows stay
// short.
MacOsVersionParts mac(std::string release, int major, int minor, int patch) {
  MacOsVersionParts parts;
  parts.macOsRelease = std::move(release);
  parts.macMajor = major;
  parts.macMinor = minor;
  parts.macPatch = patch;
  return parts;
}

// One row: the raw runtime OS string, the device facts, the OS label (which may be absent), and
// the text expected back.
struct OsVersionCase {
  std::string raw;
  MacOsVersionParts parts;
  std::optional<std::string> label;
  std::string expected;
};

// For "macos", a non-blank macOsRelease wins ("macOS 14.2.1"). A blank one falls back to
// major.minor.patch ("macOS 13.4.1"). With no device facts, the raw string is cleaned behind the
// label, and only its ASCII pieces remain. For "web", the label alone is returned. For "linux",
// the device facts are ignored and unusable text gives "unknown". An absent label yields the
// "linux" prefix here.
TEST(EnglishOsVersion, FollowsTheLabelAndTheDeviceFacts) {
  const std::vector<OsVersionCase> cases = {
      {"Version 14.2 (Build 23C64)", mac("14.2.1", 14, 2, 1), "macos", "macOS 14.2.1"},
      {"Version 14.2 (Build 23C64)", mac("  ", 13, 4, 1), "macos", "macOS 13.4.1"},
      {"Version 14.2 (Build 23C64)", {}, "macos", "macos Version_14.2_Build_23C64"},
      {"\xe3\x83\x90\xe3\x83\xbc\xe3\x82\xb8\xe3\x83\xa7\xe3\x83\xb3 14.2\xef\xbc\x88\xe3\x83\x93\xe3\x83\xab\xe3\x83\x89 23C64\xef\xbc\x89",
       {}, "macos", "macos 14.2_23C64"},
      {"anything", mac("14.0", 14, 0, 0), "web", "web"},
      {"Debian GNU/Linux 12 (bookworm)", mac("ignored on linux", 14, 0, 0), "linux", "linux Debian_GNU_Linux_12_bookworm"},
      {"\xe6\x97\xa5\xe6\x9c\xac", {}, "linux", "linux unknown"},
      {"Ubuntu 24.04.1 LTS", {}, std::nullopt, "linux Ubuntu_24.04.1_LTS"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatEnglishOperatingSystemVersion(c.raw, c.parts, c.label), c.expected) << c.raw;
}

// The positional order is name, version, buildNumber, release, operatingSystem,
// operatingSystemVersion, environment and deviceModel, the same order toString prints.
AppInfoEntity sampleEntity() {
  return AppInfoEntity{"VexMora", "1.0.0", "45", Release::general, "linux", "linux Debian_12", Environment::dev,
                       "ThinkPad X1"};
}

// format has three lines: "name vVersion (build) [env]", "<release key> release", and "os
// [osVersion]". Enum values appear bare there but qualified, as in "Release.general", in toString.
// userAgent cleans "ThinkPad X1" to ThinkPad_X1 and "linux Debian_12" to linux_Debian_12.
TEST(AppInfoEntity, TextForms) {
  const AppInfoEntity e = sampleEntity();
  EXPECT_EQ(e.format(), "VexMora v1.0.0 (45) [dev]\ngeneral release\nlinux [linux Debian_12]");
  EXPECT_EQ(e.presentVersionWithBuild(), "1.0.0 (45)");
  EXPECT_EQ(e.toString(),
            "AppInfoEntity(name: VexMora, version: 1.0.0, buildNumber: 45, release: Release.general, operatingSystem: "
            "linux, operatingSystemVersion: linux Debian_12, environment: Environment.dev, deviceModel: ThinkPad X1)");
  EXPECT_EQ(e.userAgent(),
            "VexMora/1.0.0 (linux) Device/desktop OS/linux_Debian_12 Build/45 Release/general Env/dev Model/ThinkPad_X1");

  // With an empty build, presentVersionWithBuild drops the parentheses, while format still prints
  // "()".
  AppInfoEntity noBuild = e;
  noBuild.buildNumber = "";
  noBuild.release = Release::appStore;
  noBuild.environment = Environment::prod;
  EXPECT_EQ(noBuild.presentVersionWithBuild(), "1.0.0");
  EXPECT_EQ(noBuild.format(), "VexMora v1.0.0 () [prod]\nappStore release\nlinux [linux Debian_12]");
}

// Each of the eight variants differs from base in exactly one field. All nine values land in the
// set, so both equality and hashing read every field. A fresh sampleEntity is counted once, so
// equal values hash alike.
TEST(AppInfoEntity, EqualityAndHashCoverEveryField) {
  const AppInfoEntity base = sampleEntity();
  std::vector<AppInfoEntity> variants(8, base);
  variants[0].name = "x";
  variants[1].version = "x";
  variants[2].buildNumber = "x";
  variants[3].release = Release::appStore;
  variants[4].operatingSystem = "x";
  variants[5].operatingSystemVersion = "x";
  variants[6].environment = Environment::prod;
  variants[7].deviceModel = "x";
  std::unordered_set<AppInfoEntity> set{base};
  for (const auto& v : variants) {
    EXPECT_NE(v, base);
    set.insert(v);
  }
  EXPECT_EQ(set.size(), 9u);
  EXPECT_EQ(set.count(sampleEntity()), 1u);
}

// Unknown or empty keys fall back to general rather than failing.
TEST(Release, ChannelFromItsKey) {
  EXPECT_EQ(releaseFromKey("general"), Release::general);
  EXPECT_EQ(releaseFromKey("appStore"), Release::appStore);
  EXPECT_EQ(releaseFromKey("nightly"), Release::general);
  EXPECT_EQ(releaseFromKey(""), Release::general);
  EXPECT_EQ(readRelease(), Release::general);  // this build's configured channel
  EXPECT_EQ(releaseToString(Release::appStore), "Release.appStore");
  EXPECT_EQ(environmentToString(Environment::dev), "Environment.dev");
}

// The fields are public so a test can change them or switch on failure between calls. The model's
// padding and newline show that it is trimmed.
class ScriptedPlatform : public AppInfoPlatform {
 public:
  PackageInfo package{"VexMora", "2.0.1", "7"};
  bool packageFails = false;
  bool deviceFails = false;
  DeviceDetails device{"  MacBookPro18,3 \n", MacOsVersionParts{}};
  std::string raw = "Debian GNU/Linux 12 (bookworm)";

  PackageInfo packageInfo() override {
    if (packageFails) throw std::runtime_error("no package info");
    return package;
  }
  DeviceDetails deviceDetails() override {
    if (deviceFails) throw std::runtime_error("device service failed");
    return device;
  }
  std::string runtimeOsVersion() override { return raw; }
};

// Name, version and build come from the package. The model is trimmed to "MacBookPro18,3". The OS
// version is the raw runtime string cleaned behind the "linux" label. The release is general.
TEST(AppInfoBuild, UsesPackageDeviceAndRuntimeFacts) {
  ScriptedPlatform platform;
  const AppInfoEntity e = buildAppInfoEntity(platform, Environment::dev);
  EXPECT_EQ(e, (AppInfoEntity{"VexMora", "2.0.1", "7", Release::general, "linux",
                              "linux Debian_GNU_Linux_12_bookworm", Environment::dev, "MacBookPro18,3"}));
}

// A throwing deviceDetails is absorbed. The model is left empty, the OS version still comes from
// the runtime string, and the user agent leaves out Model/.
TEST(AppInfoBuild, DeviceServiceFailureGivesEmptyModel) {
  ScriptedPlatform platform;
  platform.deviceFails = true;
  const AppInfoEntity e = buildAppInfoEntity(platform, Environment::prod);
  EXPECT_EQ(e.deviceModel, "");
  EXPECT_EQ(e.operatingSystemVersion, "linux Debian_GNU_Linux_12_bookworm");
  EXPECT_EQ(e.userAgent().find("Model/"), std::string::npos);
}

// LinuxAppInfoPlatform reads the model from the file path it is given, and its trailing newline is
// trimmed. The entity keeps the raw model, while the user agent cleans it: "(Q35 + ICH9, 2009)"
// gives "Q35_+_ICH9_2009", with "+" kept and ", " collapsed.
TEST(AppInfoBuild, LinuxPlatformReadsDmiWhenReadable) {
  QTemporaryDir dir;
  const QString path = dir.filePath("product_name");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("Standard PC (Q35 + ICH9, 2009)\n");
  file.close();

  LinuxAppInfoPlatform readable(path.toStdString());
  const AppInfoEntity e = buildAppInfoEntity(readable, Environment::dev);
  EXPECT_EQ(e.deviceModel, "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_NE(e.userAgent().find(" Model/Standard_PC_Q35_+_ICH9_2009"), std::string::npos) << e.userAgent();
  EXPECT_EQ(e.name, "VexMora");
  // The version comes from the real package here, so only its presence is checked.
  EXPECT_FALSE(e.version.empty());
  EXPECT_EQ(e.operatingSystem, "linux");
  // rfind with start position 0 only matches at the front, so this is a prefix test.
  EXPECT_EQ(e.operatingSystemVersion.rfind("linux ", 0), 0u) << e.operatingSystemVersion;

  // A missing model file gives an empty model instead of an error.
  LinuxAppInfoPlatform missing(dir.filePath("absent").toStdString());
  EXPECT_EQ(buildAppInfoEntity(missing, Environment::dev).deviceModel, "");
}

// Before loadAppInfo finishes, currentUserAgent gives the pending form, with Env/prod even though
// the container holds dev. Afterwards it gives the built entity's user agent, and the environment
// comes from environmentProvider.
TEST(AppInfoProvider, BuildsOnceWithTheProcessEnvironment) {
  auto platform = std::make_shared<ScriptedPlatform>();
  StateContainer container({overrideWithValue(environmentProvider, std::make_shared<Environment>(Environment::dev)),
                            overrideWithValue<AppInfoPlatform>(appInfoPlatformProvider, platform)});
  EXPECT_EQ(currentUserAgent(container),
            "VexMora/0.0.0-pending (linux) Device/desktop OS/pending Release/general Env/prod");
  const AppInfoEntity e = test::run(loadAppInfo(container));
  EXPECT_EQ(e.environment, Environment::dev);
  EXPECT_EQ(e.format(), "VexMora v2.0.1 (7) [dev]\ngeneral release\nlinux [linux Debian_GNU_Linux_12_bookworm]");
  platform->package.version = "9.9.9";  // built once: a later read keeps the first record
  EXPECT_EQ(test::run(loadAppInfo(container)).version, "2.0.1");
  EXPECT_EQ(currentUserAgent(container), e.userAgent());
}

// Without an environment override, loading fails with the text "override environmentProvider". A
// throwing packageInfo fails the load with its own message, unlike a device failure.
TEST(AppInfoProvider, FailsWithoutEnvironmentOrPackageInfo) {
  StateContainer noEnvironment;
  EXPECT_EQ(test::failureText(test::runForFailure(loadAppInfo(noEnvironment))), "override environmentProvider");

  auto platform = std::make_shared<ScriptedPlatform>();
  platform->packageFails = true;
  StateContainer container({overrideWithValue(environmentProvider, std::make_shared<Environment>(Environment::dev)),
                            overrideWithValue<AppInfoPlatform>(appInfoPlatformProvider, platform)});
  EXPECT_EQ(test::failureText(test::runForFailure(loadAppInfo(container))), "no package info");
}

}  // namespace
}  // namespace vexmora
