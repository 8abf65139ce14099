#include "tarvimo_sync/config_file.h"

#include <vector>

#include "tarvimo_sync/os_error_text.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

constexpr const char* SETTLE_INVALID = "配置文件中 \"settle\" 应为不小于 1 的整数（秒）";

[[noreturn]] void fail(const std::string& message) { throw ConfigFileError(message); }

// A pipe or a device given as the config file must not block the open; it
// is refused just after.
std::string read_config_text(const std::string& path) {
  platform::File file;
  if (const std::error_code error = file.open_for_reading(path_from_utf8(path))) {
    fail(os_error_text(error.value(), "无法读取配置文件 " + path));
  }
  platform::FileStatus info;
  if (file.status(info) || !info.regular) fail("配置文件 " + path + " 不是普通文件");
  // One byte more than allowed, so that a file that grew since the status
  // was taken is still caught.
  std::string text(MAX_CONFIG_FILE_BYTES + 1, '\0');
  size_t got = 0;
  while (got < text.size() && info.size <= MAX_CONFIG_FILE_BYTES) {
    size_t n = 0;
    if (const std::error_code error = file.read(text.data() + got, text.size() - got, n)) {
      fail(os_error_text(error.value(), "无法读取配置文件 " + path));
    }
    if (n == 0) break;
    got += n;
  }
  if (info.size > MAX_CONFIG_FILE_BYTES || got > MAX_CONFIG_FILE_BYTES) {
    fail("配置文件 " + path + " 超过 1 MiB");
  }
  text.resize(got);
  return text;
}

Json parse_config(const std::string& path, const std::string& text) {
  try {
    return parse_json(text);
  } catch (const JsonParseError& e) {
    if (e.line() == 0) fail("配置文件 " + path + " 不是有效的 UTF-8 JSON：" + e.what());
    fail("配置文件 " + path + " 不是有效的 UTF-8 JSON：第 " + std::to_string(e.line()) + " 行第 " +
         std::to_string(e.column()) + " 列有误");
  }
}

// A text setting: text, or null for empty.
std::string text_setting(const Json& value, const std::string& key) {
  if (value.is_null()) return "";
  if (!value.is_string()) fail("配置文件中 \"" + key + "\" 应为文本");
  return value.get<std::string>();
}

// A path setting: a text setting that holds no NUL, which the file system
// would take as the end of the path.
std::string path_setting(const Json& value, const std::string& key) {
  std::string path = text_setting(value, key);
  if (path.find('\0') != std::string::npos) fail("配置文件中 \"" + key + "\" 的路径含有 NUL 字符");
  return path;
}

std::vector<std::string> dirs_setting(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return {path_setting(value, "dirs")};
  if (!value.is_array()) fail("配置文件中 \"dirs\" 应为路径列表或一个路径");
  std::vector<std::string> dirs;
  for (const auto& dir : value) dirs.push_back(path_setting(dir, "dirs"));
  return dirs;
}

std::vector<std::string> exclude_setting(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) fail("配置文件中 \"exclude\" 应为排除规则列表或一条规则");
  std::vector<std::string> patterns;
  for (const auto& pattern : value) {
    if (!pattern.is_string()) fail("配置文件中 \"exclude\" 的每条规则应为文本");
    patterns.push_back(pattern.get<std::string>());
  }
  return patterns;
}

long settle_setting(const Json& value) {
  std::optional<long> seconds;
  if (value.is_number_unsigned()) seconds = settle_seconds(std::to_string(value.get<uint64_t>()));
  if (value.is_string()) seconds = settle_seconds(value.get<std::string>());
  if (!seconds) fail(SETTLE_INVALID);
  return *seconds;
}

// "batch" and "workers": a number or a text, turned into a whole number
// when the uploads start. Anything else is refused here, before it is
// copied into the settings.
Json count_setting(const Json& value, const std::string& key) {
  if (!value.is_number() && !value.is_string()) fail("配置文件中 \"" + key + "\" 应为数字或文本");
  return value;
}

}  // namespace

void apply_config_file(const std::string& path, RunSettings& settings) {
  const Json file = parse_config(path, read_config_text(path));
  if (!file.is_object()) fail("配置文件 " + path + " 的顶层必须是 JSON 对象");
  for (const auto& [key, value] : file.items()) {
    if (key == "api")
      settings.api = text_setting(value, key);
    else if (key == "dirs")
      settings.dirs = dirs_setting(value);
    else if (key == "username")
      settings.username = text_setting(value, key);
    else if (key == "password")
      settings.password = text_setting(value, key);
    else if (key == "classify")
      settings.classify = text_setting(value, key);
    else if (key == "id_mode")
      settings.id_mode = text_setting(value, key);
    else if (key == "batch")
      settings.batch = count_setting(value, key);
    else if (key == "workers")
      settings.workers = count_setting(value, key);
    else if (key == "dry_run")
      settings.dry_run = is_truthy(&value);
    else if (key == "force")
      settings.force = is_truthy(&value);
    else if (key == "state_file")
      settings.state_file = path_setting(value, key);
    else if (key == "formats")
      settings.formats = text_setting(value, key);
    else if (key == "exclude")
      settings.exclude = exclude_setting(value);
    else if (key == "watch")
      settings.watch = is_truthy(&value);
    else if (key == "settle")
      settings.settle_seconds = settle_setting(value);
  }
}

std::optional<long> settle_seconds(const std::string& text) {
  // Nine digits: over thirty years, and no overflow on the way to
  // milliseconds.
  const std::string number = trim(text);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long seconds = std::stol(number);
  if (seconds < 1) return std::nullopt;
  return seconds;
}

}  // namespace tarvimo
