#pragma once
// Slot<T>: one column of a companion (a record of column values). Absent leaves the column
// alone (its default on insert, unchanged on update); present writes the value, or NULL when
// it holds none.
//
//   Slot<QString> a;                    // absent
//   Slot<QString> b = "text";           // present
//   Slot<QString> c = std::nullopt;     // present, NULL
//   Slot<QString> d = optionalText;     // present, NULL when the optional is empty
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexmora::db {

template <typename T>
class Slot {
 public:
  Slot() = default;
  Slot(std::nullopt_t) : present_(true) {}
  Slot(std::optional<T> value) : present_(true), value_(std::move(value)) {}
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, Slot> && !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>> && std::constructible_from<T, U &&>)
  Slot(U&& value) : present_(true), value_(T(std::forward<U>(value))) {}

  static Slot absent() { return Slot(); }

  bool present() const { return present_; }
  bool isNull() const { return present_ && !value_; }
  // The value of a present slot (nullopt for NULL or absent).
  const std::optional<T>& value() const { return value_; }

  bool operator==(const Slot&) const = default;

 private:
  bool present_ = false;
  std::optional<T> value_;
};

}  // namespace vexmora::db
