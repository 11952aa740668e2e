#pragma once
// What the user attaches to a message: images as whole data URLs, text files by name.
#include <QString>

namespace vexmora::ai_chat {

struct AttachedImage {
  QString dataUrl;   // "data:" + MIME type + ";base64," + the bytes
  QString mimeType;  // the MIME type alone

  bool operator==(const AttachedImage&) const = default;
};

struct AttachedTextFile {
  QString name;  // as shown to the user
  QString content;

  bool operator==(const AttachedTextFile&) const = default;
};

}  // namespace vexmora::ai_chat
