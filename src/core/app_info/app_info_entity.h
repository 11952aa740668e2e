#pragma once
#include <cstddef>
#include <string>

#include "core/app_info/environment.h"
#include "core/app_info/release.h"

namespace vexmora {

// How the app describes itself: logged at start-up, shown on the About page and sent as the
// User-Agent.
struct AppInfoEntity {
  std::string name;
  std::string version;
  std::string buildNumber;  // may be empty
  Release release = Release::general;
  std::string operatingSystem;
  std::string operatingSystemVersion;
  Environment environment = Environment::prod;
  std::string deviceModel;  // may be empty

  bool operator==(const AppInfoEntity&) const = default;

  std::string userAgent() const;
  // "1.0.0 (45)", or the version alone without a build number.
  std::string presentVersionWithBuild() const;
  // The three lines logged at start-up.
  std::string format() const;
  std::string toString() const;
};

}  // namespace vexmora

template <>
struct std::hash<vexmora::AppInfoEntity> {
  std::size_t operator()(const vexmora::AppInfoEntity& e) const noexcept;
};
