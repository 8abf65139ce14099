/*
 * Loads the window's settings from a JSON object into a WindowSettings and stores them back.
 * Reading goes through parse_file, which rejects a bad file before any setting changes, then
 * through small helpers that leave a setting alone when its key is absent. Writing builds a new
 * object and swaps it in through a temporary file. Two further functions turn the exclude list
 * into one editable line and back.
 */
#include "tarvimo_gui/window_settings.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "tarvimo_sync/app_dir.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/os_files.h"

namespace tarvimo::gui {

const std::filesystem::path CONFIG_PATH = app_dir() / "config.json";

namespace {

void read_text(const Json& cfg, const char* key, std::string& into) {
  const auto it = cfg.find(key);
  if (it != cfg.end()) into = it->get<std::string>();
}

void read_flag(const Json& cfg, const char* key, bool& into) {
  const auto it = cfg.find(key);
  if (it != cfg.end()) into = it->get<bool>();
}

// A single path or pattern written as text, as the command line's config
// file allows it, is a list of one.
void read_list(const Json& cfg, const char* key, const char* wrong_type,
               std::vector<std::string>& into) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) return;
  // A lone string is wrapped, so "a" reads as ["a"]; other non-arrays reach the check below
  // unchanged.
  const Json list = it->is_string() ? Json::array({*it}) : *it;
  if (!list.is_array()) throw std::runtime_error(wrong_type);
  // Cleared only after the type check, so a value of the wrong type leaves the old list. A bad
  // entry is found later: ["a", 5] throws with "a" already stored.
  into.clear();
  for (const Json& entry : list) into.push_back(entry.get<std::string>());
}

Json parse_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法打开");
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Json cfg;
  try {
    cfg = parse_json(bytes);
  } catch (const std::exception&) {
    throw std::runtime_error("不是有效的 JSON 文本");
  }
  if (!cfg.is_object()) throw std::runtime_error("内容不是一个对象");
  return cfg;
}

}  // namespace

void read_settings(const std::filesystem::path& file, WindowSettings& settings) {
  const Json cfg = parse_file(file);
  try {
    read_text(cfg, "username", settings.username);
    if (const auto it = cfg.find("password"); it != cfg.end()) {
      settings.password = it->get<std::string>();
    }
    read_text(cfg, "classify", settings.classify);
    if (const auto it = cfg.find("formats"); it != cfg.end()) {
      // Any string other than "all" turns the flag off.
      settings.all_formats = it->get<std::string>() == "all";
    }
    read_list(cfg, "dirs", "“dirs”不是列表", settings.dirs);
    read_flag(cfg, "auto_sync", settings.auto_sync);
    read_list(cfg, "exclude", "“exclude”不是列表", settings.exclude);
  } catch (const Json::type_error&) {
    throw std::runtime_error("有一项的类型不对");
  }
}

void write_settings(const std::filesystem::path& file, const WindowSettings& settings) {
  // Starts empty rather than from the file on disk, so a key not set below, such as an old
  // password, is gone after the write.
  Json cfg = Json::object();
  cfg["username"] = settings.username;
  cfg["classify"] = settings.classify;
  cfg["dirs"] = Json::array();
  for (const std::string& dir : settings.dirs) cfg["dirs"].push_back(dir);
  if (settings.all_formats) cfg["formats"] = "all";
  if (settings.auto_sync) cfg["auto_sync"] = true;
  if (!settings.exclude.empty()) {
    cfg["exclude"] = Json::array();
    for (const std::string& pattern : settings.exclude) cfg["exclude"].push_back(pattern);
  }
  TemporaryFile temporary(file);
  temporary.write(dump_indented(cfg));
  temporary.replace_target();
}

std::string join_patterns(const std::vector<std::string>& patterns) {
  std::string line;
  for (const std::string& pattern : patterns) line += (line.empty() ? "" : "; ") + pattern;
  return line;
}

std::vector<std::string> split_patterns(const std::string& line) {
  constexpr std::string_view FULL_WIDTH = "；";
  std::vector<std::string> patterns;
  std::string part;
  const auto end_part = [&] {
    const size_t first = part.find_first_not_of(" \t");
    if (first != std::string::npos) {
      // For " *.c " first is 1 and the last non-blank is 4, giving length 4. A blank part adds
      // nothing.
      patterns.push_back(part.substr(first, part.find_last_not_of(" \t") - first + 1));
    }
    part.clear();
  };
  for (size_t at = 0; at < line.size(); ++at) {
    if (line[at] == ';') {
      end_part();
    } else if (std::string_view(line).substr(at, FULL_WIDTH.size()) == FULL_WIDTH) {
      end_part();
      // The full-width mark takes three bytes in UTF-8: skip two here, and the loop's increment
      // takes the third.
      at += FULL_WIDTH.size() - 1;
    } else {
      part += line[at];
    }
  }
  // The last pattern has no separator after it to end it.
  end_part();
  return patterns;
}

}  // namespace tarvimo::gui
