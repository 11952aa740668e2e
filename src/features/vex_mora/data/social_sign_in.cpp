/*
 * Provides the Linux Google and Apple sign-in implementations, which report the provider as
 * unavailable, the scripted test doubles, and the provider keys that default to the unavailable
 * versions. Each scripted Google client keeps a raw pointer to its factory and reads the factory's
 * account and failure flag on every call. The factory must therefore outlive the clients it made,
 * and changes to it apply to clients already created.
 */
#include "features/vex_mora/data/social_sign_in.h"

namespace vexmora {
namespace {

class UnavailableGoogleSignIn : public GoogleSignIn {
 public:
  explicit UnavailableGoogleSignIn(GoogleSignInOptions options) : options_(std::move(options)) {}
  const GoogleSignInOptions& options() const override { return options_; }
  QCoro::Task<std::optional<GoogleSignInAccount>> signIn() override {
    // The co_return after the throw is never reached; it only makes the function a coroutine
    // returning a Task.
    throw SignInUnavailableError("Google");
    co_return std::nullopt;
  }
  QCoro::Task<void> signOut() override { co_return; }

 private:
  GoogleSignInOptions options_;
};

class ScriptedGoogleSignIn : public GoogleSignIn {
 public:
  ScriptedGoogleSignIn(ScriptedGoogleSignInFactory* factory, GoogleSignInOptions options)
      : factory_(factory), options_(std::move(options)) {}
  const GoogleSignInOptions& options() const override { return options_; }
  QCoro::Task<std::optional<GoogleSignInAccount>> signIn() override {
    // Copies the factory's account at call time, so setting account after create() still affects
    // this client.
    std::optional<GoogleSignInAccount> account = factory_->account;
    co_return account;
  }
  QCoro::Task<void> signOut() override {
    // The call is counted before the optional failure, so a failing sign-out still shows up in
    // signOutCalls.
    ++factory_->signOutCalls;
    if (factory_->failSignOut) throw std::runtime_error("sign-out failed");
    co_return;
  }

 private:
  ScriptedGoogleSignInFactory* factory_;
  GoogleSignInOptions options_;
};

}  // namespace

std::shared_ptr<GoogleSignIn> UnavailableGoogleSignInFactory::create(GoogleSignInOptions options) {
  return std::make_shared<UnavailableGoogleSignIn>(std::move(options));
}

QCoro::Task<AppleIdCredential> UnavailableAppleSignIn::requestCredential() {
  throw SignInUnavailableError("Apple");
  co_return AppleIdCredential{};
}

std::shared_ptr<GoogleSignIn> ScriptedGoogleSignInFactory::create(GoogleSignInOptions options) {
  // Options are recorded in call order before the client is built, so a test can compare them with
  // ==.
  created.push_back(options);
  return std::make_shared<ScriptedGoogleSignIn>(this, std::move(options));
}

QCoro::Task<AppleIdCredential> ScriptedAppleSignIn::requestCredential() {
  // Counted before the check, so a cancelled request is still included in requests.
  ++requests;
  if (!credential) throw std::runtime_error("Apple sign-in cancelled");
  AppleIdCredential copy = *credential;
  co_return copy;
}

const ProviderKey<GoogleSignInFactory> googleSignInFactoryProvider{
    "googleSignInFactoryProvider", [](StateContainer&) { return std::make_shared<UnavailableGoogleSignInFactory>(); }};
const ProviderKey<AppleSignIn> appleSignInProvider{
    "appleSignInProvider", [](StateContainer&) { return std::make_shared<UnavailableAppleSignIn>(); }};

}  // namespace vexmora
