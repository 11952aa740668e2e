#pragma once
// The app's packaged images. The logo is drawn from its SVG, scaled to fit the box with its
// aspect ratio kept, centred and clipped to the box.
//
//   QImage logo = Assets::images.logo.svg(120, 40);   QImage tall = Assets::images.logo.svg(std::nullopt, 64);
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

namespace vexmora {

struct SvgAsset {
  const char* path;  // as packaged: "assets/images/logo.svg", compiled in under ":/"
  QString resourcePath() const { return QStringLiteral(":/") + QString::fromLatin1(path); }
  // With the height alone, the width follows from the image's aspect ratio. A null image when
  // the file is missing or not a valid SVG.
  QImage svg(std::optional<int> width, int height) const;
};

// Renders SVG data into a transparent image of `box` (see SvgAsset).
QImage renderSvgFitted(const QByteArray& svgData, std::optional<int> width, int height);

struct Assets {
  struct Images {
    SvgAsset logo{"assets/images/logo.svg"};
  };
  static const Images images;
};

}  // namespace vexmora
