#include "tarvimo_gui/log_colours.h"

namespace tarvimo::gui {
namespace {

// Whether "失败" stands in `line` other than as a count of 0: the engine's
// progress and report lines always carry "失败" with the failure count.
bool names_a_failure(std::string_view line) {
  constexpr std::string_view FAILED = "失败";
  for (size_t at = line.find(FAILED); at != std::string_view::npos;
       at = line.find(FAILED, at + FAILED.size())) {
    size_t digit = at + FAILED.size();
    while (digit < line.size() && line[digit] == ' ') ++digit;
    size_t end = digit;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == digit) return true;
    if (line.substr(digit, end - digit).find_first_not_of('0') != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

std::string log_tag(std::string_view line) {
  if (names_a_failure(line)) return "err";
  for (const char* word : {"出错", "Error"}) {
    if (line.find(word) != std::string_view::npos) return "err";
  }
  for (const char* word : {"成功", "完成"}) {
    if (line.find(word) != std::string_view::npos) return "ok";
  }
  return "";
}

}  // namespace tarvimo::gui
