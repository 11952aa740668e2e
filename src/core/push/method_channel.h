#pragma once
// A method channel to the app's native side: named methods with values of the standard
// method codec (maps with text keys, texts, numbers, booleans), carried as JSON values.
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/json/value.hpp>

namespace vexmora {

// The native side has no handler for the method.
class MissingPluginException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MethodChannel {
 public:
  using Handler = std::function<QCoro::Task<boost::json::value>(std::string method, boost::json::value arguments)>;
  virtual ~MethodChannel() = default;
  virtual std::string name() const = 0;
  virtual QCoro::Task<boost::json::value> invokeMethod(std::string method, boost::json::value arguments = nullptr) = 0;
  // Calls from the native side.
  virtual void setMethodCallHandler(Handler handler) = 0;
};

// How the runtime prints a codec value: {key: value, ...}, [a, b], texts bare, null as null.
std::string methodValueText(const boost::json::value& value);

}  // namespace vexmora
