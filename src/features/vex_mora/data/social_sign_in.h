#pragma once
// Google and Apple sign-in are platform SDKs. The app talks to them through these interfaces;
// on Linux neither exists, so the stand-ins report the provider as unavailable. Scripted fakes
// serve the tests of the flows built on top.
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/state/state_container.h"

namespace vexmora {

class SignInUnavailableError : public std::runtime_error {
 public:
  explicit SignInUnavailableError(const std::string& provider)
      : std::runtime_error(provider + " sign-in is not available on this platform") {}
};

struct GoogleSignInOptions {
  std::vector<std::string> scopes;               // {"email", "profile"} for the login page
  std::optional<std::string> serverClientId;     // none when not configured
  bool forceCodeForRefreshToken = false;
  bool operator==(const GoogleSignInOptions&) const = default;
};

struct GoogleSignInAccount {
  std::string email;
  std::optional<std::string> displayName;
  std::optional<std::string> photoUrl;
  std::optional<std::string> idToken;
  bool operator==(const GoogleSignInAccount&) const = default;
};

class GoogleSignIn {
 public:
  virtual ~GoogleSignIn() = default;
  virtual const GoogleSignInOptions& options() const = 0;
  // None when the user cancelled.
  virtual QCoro::Task<std::optional<GoogleSignInAccount>> signIn() = 0;
  virtual QCoro::Task<void> signOut() = 0;
};

class GoogleSignInFactory {
 public:
  virtual ~GoogleSignInFactory() = default;
  virtual std::shared_ptr<GoogleSignIn> create(GoogleSignInOptions options) = 0;
};

struct AppleIdCredential {
  std::string identityToken;
  std::optional<std::string> email;
  std::optional<std::string> givenName;
  std::optional<std::string> familyName;
  bool operator==(const AppleIdCredential&) const = default;
};

class AppleSignIn {
 public:
  virtual ~AppleSignIn() = default;
  virtual bool isAvailable() const = 0;
  virtual QCoro::Task<AppleIdCredential> requestCredential() = 0;
};

// Linux: sign-in throws SignInUnavailableError; signing out has nothing to do.
class UnavailableGoogleSignInFactory : public GoogleSignInFactory {
 public:
  std::shared_ptr<GoogleSignIn> create(GoogleSignInOptions options) override;
};
class UnavailableAppleSignIn : public AppleSignIn {
 public:
  bool isAvailable() const override { return false; }
  QCoro::Task<AppleIdCredential> requestCredential() override;
};

// Test doubles: they answer what they were given and record what was asked of them.
class ScriptedGoogleSignInFactory : public GoogleSignInFactory {
 public:
  std::shared_ptr<GoogleSignIn> create(GoogleSignInOptions options) override;
  std::optional<GoogleSignInAccount> account;  // what signIn() answers
  bool failSignOut = false;
  std::vector<GoogleSignInOptions> created;
  int signOutCalls = 0;
};
class ScriptedAppleSignIn : public AppleSignIn {
 public:
  bool isAvailable() const override { return true; }
  QCoro::Task<AppleIdCredential> requestCredential() override;
  std::optional<AppleIdCredential> credential;  // none: the request fails as cancelled
  int requests = 0;
};

extern const ProviderKey<GoogleSignInFactory> googleSignInFactoryProvider;
extern const ProviderKey<AppleSignIn> appleSignInProvider;

}  // namespace vexmora
