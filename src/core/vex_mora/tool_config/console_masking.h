#pragma once
// Console lines that echo a program's output may carry a service key: every "sk-" key in
// the text becomes "****" and its last four characters.
#include <string>
#include <string_view>

namespace vexmora::tool_config {

std::string maskServiceKeys(std::string_view text);

}  // namespace vexmora::tool_config
