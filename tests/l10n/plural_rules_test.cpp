/*
 * Checks selectPluralForm, which picks a plural form from a language, a number and a mask of the
 * forms a leaf provides, and checks the notices it sends to the plural notice sink. Rows pair a
 * language, a number and a mask with the expected form, or with none when nothing fits. Languages
 * without a rule of their own use a default rule and send a notice on each call, while en, es, fr
 * and ru send none.
 */
#include <gtest/gtest.h>

#include "core/localization/plural_rules.h"

namespace vexmora {
namespace {

using F = PluralForm;
// The names show that mask position 0 is zero, 1 is one and 5 is other; this mask provides those
// three forms.
constexpr std::array<bool, 6> kZeroOneOther{true, true, false, false, false, true};
constexpr std::array<bool, 6> kAll{true, true, true, true, true, true};
constexpr std::array<bool, 6> kOneOther{false, true, false, false, false, true};
constexpr std::array<bool, 6> kOneOnly{false, true, false, false, false, false};

struct Row {
  const char* language;
  double n;
  std::array<bool, 6> present;
  std::optional<PluralForm> expected;
};

// Sends plural notices into notices_ for the test and restores the previous sink afterwards, since
// setPluralNoticeSink returns the sink it replaced.
class PluralRules : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = setPluralNoticeSink([this](const std::string& line) { notices_.push_back(line); });
  }
  void TearDown() override { setPluralNoticeSink(previous_); }
  std::vector<std::string> notices_;
  PluralNoticeSink previous_;
};

// A chosen form missing from the mask falls to other: "en" 0 with kOneOther gives other, and "ru"
// 3 with kZeroOneOther gives other. French 0 without zero gives one. When neither the chosen form
// nor other is present, the result is std::nullopt.
TEST_F(PluralRules, RulesOfEachLanguage) {
  const Row rows[] = {
      // en, es: zero, one, other.
      {"en", 0, kZeroOneOther, F::zero},
      {"en", 0, kOneOther, F::other},
      {"en", 1, kZeroOneOther, F::one},
      {"en", 2, kAll, F::other},
      {"en", 1.5, kAll, F::other},
      {"es", 1, kAll, F::one},
      {"es", 1000000, kAll, F::other},
      // fr: 0 takes zero, else one; integer part 1 is one; millions are many.
      {"fr", 0, kAll, F::zero},
      {"fr", 0, kOneOther, F::one},
      {"fr", 1, kAll, F::one},
      {"fr", 1.5, kAll, F::one},
      {"fr", 2, kAll, F::other},
      {"fr", 1000000, kAll, F::many},
      {"fr", 1000000, kZeroOneOther, F::other},
      {"fr", 2000000, kAll, F::many},
      {"fr", 1000000.5, kAll, F::other},
      // ru: one, few, many by the last digits.
      {"ru", 0, kAll, F::zero},
      {"ru", 0, kOneOther, F::other},
      {"ru", 1, kAll, F::one},
      {"ru", 21, kAll, F::one},
      {"ru", 11, kAll, F::many},
      {"ru", 2, kAll, F::few},
      {"ru", 3, kAll, F::few},
      {"ru", 22, kAll, F::few},
      {"ru", 12, kAll, F::many},
      {"ru", 5, kAll, F::many},
      {"ru", 111, kAll, F::many},
      {"ru", 3, kZeroOneOther, F::other},
      {"ru", 1.5, kAll, F::other},
      // No rule of their own: the default rule, never two, few or many.
      {"ar", 0, kAll, F::zero},
      {"ar", 1, kAll, F::one},
      {"ar", 2, kAll, F::other},
      {"ar", 3, kAll, F::other},
      {"ar", 11, kAll, F::other},
      {"zh", 0, kAll, F::zero},  // unlike CLDR, Chinese 0 takes the zero form
      {"zh", 1, kAll, F::one},
      {"tr", 5, kAll, F::other},
      {"pt", 1, kAll, F::one},
      // The chosen form is absent and so is other: the number itself.
      {"id", 2, kOneOnly, std::nullopt},
      {"en", 2, kOneOnly, std::nullopt},
  };
  for (const Row& r : rows)
    EXPECT_EQ(selectPluralForm(QString::fromLatin1(r.language), r.n, r.present), r.expected) << r.language << " " << r.n;
}

// Two calls give two notices, so nothing is remembered per language. Each line must start with the
// language in the given form and end with the fallback sentence.
TEST_F(PluralRules, LanguagesWithoutRuleAnnounceEachResolution) {
  for (const char* language : {"ar", "fa", "id", "pt", "tr", "zh"}) {
    notices_.clear();
    selectPluralForm(QString::fromLatin1(language), 3, kAll);
    selectPluralForm(QString::fromLatin1(language), 3, kAll);
    ASSERT_EQ(notices_.size(), 2u) << language;
    const std::string& line = notices_.front();
    // rfind with position 0 returns 0 only when the line starts with the text.
    EXPECT_EQ(line.rfind("Resolver for <lang = " + std::string(language) + "> not specified!", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - std::string(" A fallback is used now.").size()), " A fallback is used now.");
  }
  notices_.clear();
  // Languages with a rule of their own send no notice at all.
  for (const char* language : {"en", "es", "fr", "ru"}) selectPluralForm(QString::fromLatin1(language), 3, kAll);
  EXPECT_TRUE(notices_.empty());
}

}  // namespace
}  // namespace vexmora
