/*
 * Turns a captured exception_ptr into the text and the type name an event reports. Both rethrow it
 * and catch by kind, and both return "null" for an empty pointer.
 */
#include "core/analytics/error_kinds.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vexmora {

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "null";
  } catch (...) {
    // Any other thrown object has no text, so its demangled type stands in, as in "Instance of
    // 'Foo'".
    return "Instance of '" + errorTypeName(error) + "'";
  }
}

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Inside the catch, the ABI still knows the in-flight type. Demangling falls back to the raw
    // mangled name when it fails.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
  }
}

}  // namespace vexmora
