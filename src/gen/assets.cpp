/*
 * Renders packaged SVG images: SvgAsset::svg reads its resource file and hands the bytes to
 * renderSvgFitted, which picks the box size, scales the drawing to fit it, centres it and draws it
 * onto a transparent image.
 */
#include "gen/assets.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace vexmora {

const Assets::Images Assets::images{};

QImage renderSvgFitted(const QByteArray& svgData, std::optional<int> width, int height) {
  QSvgRenderer renderer(svgData);
  if (!renderer.isValid() || height <= 0) return {};
  QSizeF natural = renderer.viewBoxF().size();
  if (natural.isEmpty()) natural = renderer.defaultSize();
  if (natural.isEmpty()) return {};
  // With no width, the box width follows the natural aspect ratio: height 64 and a 200×100 view
  // box give lround(64 * 200 / 100) = 128.
  const int boxWidth = width ? *width : static_cast<int>(std::lround(height * natural.width() / natural.height()));
  if (boxWidth <= 0) return {};
  QImage image(boxWidth, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QSizeF fitted = natural.scaled(QSizeF(boxWidth, height), Qt::KeepAspectRatio);
  // Centres the fitted drawing in the box: a 120×40 box and a 200×100 drawing give a fitted 80×40
  // at x = 20, y = 0.
  const QRectF target((boxWidth - fitted.width()) / 2.0, (height - fitted.height()) / 2.0, fitted.width(),
                      fitted.height());
  QPainter painter(&image);
  painter.setClipRect(QRect(0, 0, boxWidth, height));
  renderer.render(&painter, target);
  return image;
}

QImage SvgAsset::svg(std::optional<int> width, int height) const {
  QFile file(resourcePath());
  if (!file.open(QIODevice::ReadOnly)) return {};
  return renderSvgFitted(file.readAll(), width, height);
}

}  // namespace vexmora
