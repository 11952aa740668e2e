#pragma once
#include <Qt>

#include <set>

namespace vexmora {

struct KeyboardConst {
  // Arrow up moves the focus to the previous control, arrow down to the next one.
  static inline const std::set<Qt::Key> verticalArrows{Qt::Key_Up, Qt::Key_Down};
};

}  // namespace vexmora
