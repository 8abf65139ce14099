// The log view's colours: which lines show as failures (red) or successes
// (green), by the words they hold. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvimo::gui {

inline constexpr const char* ERR_COLOUR = "#c0392b";
inline constexpr const char* OK_COLOUR = "#27ae60";

// The tag that the log view gives a line: "err" when it contains "出错" or
// "Error", or "失败" other than as a count of 0 ("失败0", "失败 0"); else "ok"
// when it contains "成功" or "完成"; else "".
std::string log_tag(std::string_view line);

}  // namespace tarvimo::gui
