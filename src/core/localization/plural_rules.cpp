/*
 * Picks which plural form of a table entry applies to a count, using per-language rules limited to
 * the forms the entry actually has. The en/es, fr and ru rules are written out here. Any other
 * language sends a notice through a replaceable sink, which is guarded by a mutex, and then uses
 * the en rule.
 */
#include "core/localization/plural_rules.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace vexmora {

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
PluralNoticeSink& sink() {
  static PluralNoticeSink s;
  return s;
}

void notice(const QString& language) {
  const std::string line = "Resolver for <lang = " + language.toStdString() +
                           "> not specified! Please configure a plural rule for this language. A fallback is used now.";
  // The sink is copied under the lock and called outside it, so a sink that itself calls
  // setPluralNoticeSink does not deadlock.
  PluralNoticeSink target;
  {
    std::lock_guard lock(sinkMutex());
    target = sink();
  }
  if (target) {
    target(line);
    return;
  }
  // With no sink installed, the line goes to standard output and is flushed. It is written on
  // every call for an unknown language.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The first of `wanted` that is present, else other when present.
std::optional<PluralForm> pick(const std::array<bool, 6>& present, std::initializer_list<PluralForm> wanted) {
  // Wanted forms are tried in order. For fr with n = 0 and only one and other present, zero is
  // skipped and one is chosen.
  for (PluralForm f : wanted)
    if (present[static_cast<size_t>(f)]) return f;
  if (present[static_cast<size_t>(PluralForm::other)]) return PluralForm::other;
  // Neither a wanted form nor other is present, so the caller shows the bare number.
  return std::nullopt;
}

// NaN, infinities and fractions all count as not integral.
bool isIntegral(double n) { return std::isfinite(n) && std::floor(n) == n; }

}  // namespace

PluralNoticeSink setPluralNoticeSink(PluralNoticeSink s) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(sink(), std::move(s));
}

std::optional<PluralForm> selectPluralForm(const QString& language, double n, const std::array<bool, 6>& present) {
  using F = PluralForm;
  if (language == u"en" || language == u"es") {
    if (n == 0) return pick(present, {F::zero});
    // The comparisons are on doubles: 1.0 selects one, while 1.5 reaches the last line and gets
    // other.
    if (n == 1) return pick(present, {F::one});
    return pick(present, {});
  }
  if (language == u"fr") {
    if (n == 0) return pick(present, {F::zero, F::one});
    // Truncation gives fr's one for 1.5 as well, but 0.5 truncates to 0 and ends with other.
    if (std::trunc(n) == 1) return pick(present, {F::one});
    // Exact multiples of a million, such as 2000000, take many.
    if (isIntegral(n) && std::fmod(n, 1000000.0) == 0) return pick(present, {F::many});
    return pick(present, {});
  }
  if (language == u"ru") {
    if (n == 0) return pick(present, {F::zero});
    // Russian fractions take other directly.
    if (!isIntegral(n)) return pick(present, {});
    const double a = std::fabs(n);
    // The remainders are taken of the absolute value, so -21 behaves like 21.
    const int mod10 = static_cast<int>(std::fmod(a, 10.0));
    const int mod100 = static_cast<int>(std::fmod(a, 100.0));
    // Examples: 21 gives mod10 1 and mod100 21, so one. 3 gives few. 12 gives mod100 12, which
    // blocks few, so it takes many. 25 also takes many.
    if (mod10 == 1 && mod100 != 11) return pick(present, {F::one});
    if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return pick(present, {F::few});
    if (mod10 == 0 || mod10 >= 5 || (mod100 >= 11 && mod100 <= 14)) return pick(present, {F::many});
    return pick(present, {});
  }
  // An unknown language sends the notice, then follows the en rule.
  notice(language);
  if (n == 0) return pick(present, {F::zero});
  if (n == 1) return pick(present, {F::one});
  return pick(present, {});
}

}  // namespace vexmora
