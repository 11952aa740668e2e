#include <gtest/gtest.h>

#include "gen/assets.h"

namespace vexmora {
namespace {

// A 2:1 red rectangle filling its view box.
const QByteArray kWide = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100" width="200" height="100">
<rect x="0" y="0" width="200" height="100" fill="#ff0000"/></svg>)";

bool isRed(const QImage& image, int x, int y) { return qRed(image.pixel(x, y)) > 200 && qAlpha(image.pixel(x, y)) > 200; }
bool isClear(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) == 0; }

TEST(Assets, SvgFitsTheBoxCentredWithItsAspectKept) {
  // A square box: the image is drawn 100x50 in the middle, the bands above and below stay clear.
  const QImage square = renderSvgFitted(kWide, 100, 100);
  ASSERT_EQ(square.size(), QSize(100, 100));
  EXPECT_TRUE(isClear(square, 50, 10));
  EXPECT_TRUE(isRed(square, 50, 50));
  EXPECT_TRUE(isClear(square, 50, 90));

  // The height alone: the width follows from the aspect ratio.
  const QImage byHeight = renderSvgFitted(kWide, std::nullopt, 40);
  EXPECT_EQ(byHeight.size(), QSize(80, 40));
  EXPECT_TRUE(isRed(byHeight, 1, 1));

  // A wide box: clear at the sides.
  const QImage wide = renderSvgFitted(kWide, 300, 50);
  EXPECT_TRUE(isClear(wide, 10, 25));
  EXPECT_TRUE(isRed(wide, 150, 25));
}

TEST(Assets, InvalidInputGivesNoImage) {
  EXPECT_TRUE(renderSvgFitted("not svg", 10, 10).isNull());
  EXPECT_TRUE(renderSvgFitted(kWide, 10, 0).isNull());
  EXPECT_EQ(Assets::images.logo.resourcePath(), QStringLiteral(":/assets/images/logo.svg"));
}

}  // namespace
}  // namespace vexmora
