#include "tarvimo_sync/cli.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "tarvimo_sync/exclude_patterns.h"
#include "tarvimo_sync/interrupt.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/syncer.h"
#include "tarvimo_sync/watch_session.h"

namespace tarvimo {
namespace po = boost::program_options;

namespace {

constexpr const char* PROGRAM = "tarvimo_sync";
constexpr const char* DESCRIPTION =
    "Tarvimo·电脑版照片同步器：把本机照片自动分类并送进Tarvimo对应栏目";
constexpr const char* NO_DIRS = "请用 --dir 指定照片目录，或用 --config 提供配置文件";
constexpr const char* NO_ACCOUNT = "请提供Tarvimo用户名和密码（--user / --pass 或写在配置文件里）";
constexpr const char* INTERRUPTED = "\n\n已中断。进度已保存，下次运行会从断点继续。";
constexpr const char* WATCH_DRY_RUN = "--watch 不能与 --dry-run 一起使用：演练不会结束";
constexpr const char* SETTLE_INVALID = "argument --settle: 应为不小于 1 的整数（秒）：";
const std::vector<std::string> CLASSIFY_CHOICES = {"auto", "clip", "folder", "off"};
const std::vector<std::string> ID_MODE_CHOICES = {"content", "name"};
const std::vector<std::string> FORMATS_CHOICES = {"standard", "all"};

// Help lines are never wrapped: a wrapped line could split a character of
// the Chinese texts, and the terminal wraps a long line by itself.
constexpr unsigned HELP_LINE_LENGTH = 4096;

po::options_description option_table() {
  po::options_description table("options", HELP_LINE_LENGTH, HELP_LINE_LENGTH / 2);
  // Every option collects all its occurrences: the last value wins (--dir
  // keeps them all) and a switch may be repeated, both of which Boost's
  // single values would refuse.
  auto text = [](const char* name) {
    return po::value<std::vector<std::string>>()->value_name(name);
  };
  auto flag = [] { return po::value<std::vector<std::string>>()->zero_tokens(); };
  const std::string api_help = "服务器地址，默认 " + std::string(DEFAULT_API);
  auto add = table.add_options();
  add("help,h", flag(), "显示帮助并退出");
  add("config", text("CONFIG"), "配置文件（JSON），推荐");
  add("dir", text("DIR"), "照片目录，可重复指定多个");
  add("user", text("USER"), "Tarvimo用户名");
  add("pass", text("PASS"), "Tarvimo密码");
  add("api", text("API"), api_help.c_str());
  add("classify", text("{auto,clip,folder,off}"), "识别方式：auto=自动挑最好的（默认）");
  add("id-mode", text("{content,name}"), "照片身份识别：content=按内容(默认)，name=按文件名");
  add("workers", text("WORKERS"), "并发上传数，默认 4");
  add("state", text("STATE"), "进度文件路径");
  add("formats", text("{standard,all}"),
      "照片格式：standard=常见格式（默认），all=另含 HEIC/HEIF/AVIF/JXL 和相机 RAW");
  add("exclude", text("PATTERN"),
      "排除匹配的照片或文件夹（如 \"*.png\"、\"private\"、\"2019/**/raw\"），可重复指定");
  add("dry-run", flag(), "只演练不上传");
  add("force", flag(), "忽略进度，全部重传");
  add("watch", flag(), "同步后继续监视照片目录，有新照片时自动同步（按 Ctrl+C 结束）");
  add("settle", text("SECONDS"), "监视时，文件夹静止多少秒后才同步，默认 30");
  return table;
}

// Boost refuses "--opt=" with nothing after the "=", yet the empty text is a
// value like any other: such an argument goes in as "--opt" and "".
std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
  std::vector<std::string> split;
  for (const auto& arg : args) {
    if (arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      split.push_back(arg.substr(0, arg.size() - 1));
      split.emplace_back();
    } else {
      split.push_back(arg);
    }
  }
  return split;
}

// An argument that names an option rather than giving a value: it starts
// with "-" and is not a negative number ("-3", "-2.5", "-.5").
bool looks_like_option(const std::string& arg) {
  static const std::regex NEGATIVE_NUMBER(R"(-[0-9]+|-[0-9]*\.[0-9]+)");
  return arg.starts_with("-") && !std::regex_match(arg, NEGATIVE_NUMBER);
}

std::optional<std::string> last_value(const po::variables_map& values, const char* name) {
  if (!values.count(name)) return std::nullopt;
  return values[name].as<std::vector<std::string>>().back();
}

// The last value of a choice option; every value given must be a choice.
std::string choice(const po::variables_map& values, const char* name,
                   const std::vector<std::string>& choices) {
  for (const auto& value : values[name].as<std::vector<std::string>>()) {
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) continue;
    std::string list;
    for (const auto& allowed : choices) list += (list.empty() ? "'" : ", '") + allowed + "'";
    throw UsageError("argument --" + std::string(name) + ": invalid choice: '" + value +
                     "' (choose from " + list + ")");
  }
  return *last_value(values, name);
}

// A whole number, blanks around it allowed.
long whole_number_option(const std::string& value) {
  try {
    size_t used = 0;
    const long number = std::stol(value, &used);
    if (value.find_first_not_of(" \t\n\r\f\v", used) == std::string::npos) return number;
  } catch (const std::exception&) {
    // Reported below like any other text that is not a whole number.
  }
  throw UsageError("argument --workers: invalid int value: '" + value + "'");
}

void set_if_given(const std::optional<std::string>& option, std::string& setting) {
  if (option && !option->empty()) setting = *option;
}

// One run with Ctrl+C routed to its stop token, from before the progress
// file is loaded to the end of the run. Returns the exit status.
int run_with_interrupt(RunSettings settings) {
  auto stop = std::make_shared<StopToken>();
  try {
    InterruptHandling interrupt_handling(*stop, INTERRUPTED);
    Syncer syncer(std::move(settings), stop);
    syncer.run();
    return 0;
  } catch (const Interrupted&) {
    log(INTERRUPTED);
    return 1;
  } catch (const std::exception& e) {
    // A step cut short by the interrupt may fail in its own way; the user
    // still learns that the run was interrupted.
    if (stop->requested()) {
      log(INTERRUPTED);
      return 1;
    }
    log(std::string("\n出错了：") + e.what());
    return 2;
  }
}

// The watching session with Ctrl+C routed to its stop token. Returns the
// exit status.
int watch_with_interrupt(const RunSettings& settings) {
  auto stop = std::make_shared<StopToken>();
  try {
    InterruptHandling interrupt_handling(*stop, INTERRUPTED);
    switch (watch_session(settings, std::chrono::seconds(settings.settle_seconds), stop)) {
      case SessionEnd::stopped:
        return 0;
      case SessionEnd::interrupted:
        log(INTERRUPTED);
        return 1;
      case SessionEnd::failed:
        return 2;
    }
  } catch (const std::exception& e) {
    log(std::string("\n出错了：") + e.what());
  }
  return 2;
}

}  // namespace

std::string usage_text() {
  return "usage: tarvimo_sync [-h] [--config CONFIG] [--dir DIR] [--user USER] [--pass PASS] "
         "[--api API]\n"
         "                    [--classify {auto,clip,folder,off}] [--id-mode {content,name}]\n"
         "                    [--workers WORKERS] [--state STATE] [--formats {standard,all}]\n"
         "                    [--exclude PATTERN] [--dry-run] [--force] [--watch]\n"
         "                    [--settle SECONDS]\n";
}

std::string help_text() {
  std::ostringstream text;
  text << usage_text() << "\n" << DESCRIPTION << "\n\n" << option_table();
  return text.str();
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  po::variables_map values;
  try {
    const auto table = option_table();  // the parsed options point into it
    const auto parsed = po::command_line_parser(split_empty_values(args)).options(table).run();
    for (const auto& option : parsed.options) {
      if (option.position_key >= 0)
        throw UsageError("unrecognized arguments: " + option.value.front());
      // Boost takes the next argument as the value even when it is an
      // option: "--state --dry-run" would otherwise run for real.
      if (option.original_tokens.size() > 1 && looks_like_option(option.original_tokens.back()))
        throw UsageError("argument --" + option.string_key + ": expected one argument");
    }
    po::store(parsed, values);
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }
  CommandLine options;
  options.help = values.count("help") > 0;
  options.config = last_value(values, "config");
  options.api = last_value(values, "api");
  options.user = last_value(values, "user");
  options.pass = last_value(values, "pass");
  options.state = last_value(values, "state");
  options.settle = last_value(values, "settle");
  if (values.count("exclude")) options.exclude = values["exclude"].as<std::vector<std::string>>();
  if (values.count("dir")) options.dirs = values["dir"].as<std::vector<std::string>>();
  if (values.count("classify")) options.classify = choice(values, "classify", CLASSIFY_CHOICES);
  if (values.count("id-mode")) options.id_mode = choice(values, "id-mode", ID_MODE_CHOICES);
  if (values.count("formats")) options.formats = choice(values, "formats", FORMATS_CHOICES);
  if (values.count("workers")) {
    for (const auto& workers : values["workers"].as<std::vector<std::string>>())
      options.workers = whole_number_option(workers);
  }
  options.dry_run = values.count("dry-run") > 0;
  options.force = values.count("force") > 0;
  options.watch = values.count("watch") > 0;
  return options;
}

RunSettings load_config(const CommandLine& options) {
  RunSettings settings;
  if (options.config && !options.config->empty()) apply_config_file(*options.config, settings);
  set_if_given(options.api, settings.api);
  if (!options.dirs.empty()) settings.dirs = options.dirs;
  set_if_given(options.user, settings.username);
  set_if_given(options.pass, settings.password);
  set_if_given(options.classify, settings.classify);
  set_if_given(options.id_mode, settings.id_mode);
  set_if_given(options.state, settings.state_file);
  set_if_given(options.formats, settings.formats);
  if (options.workers && *options.workers != 0) settings.workers = *options.workers;
  settings.dry_run = settings.dry_run || options.dry_run;
  settings.force = settings.force || options.force;
  settings.watch = settings.watch || options.watch;
  settings.exclude.insert(settings.exclude.end(), options.exclude.begin(), options.exclude.end());
  if (options.settle) {
    const std::optional<long> seconds = settle_seconds(*options.settle);
    if (!seconds) throw ConfigFileError(SETTLE_INVALID + ("'" + *options.settle + "'"));
    settings.settle_seconds = *seconds;
  }
  try {
    ExcludePatterns check(settings.exclude);
  } catch (const ExcludePatternError& e) {
    throw ConfigFileError(e.what());
  }
  return settings;
}

void check_settings(const RunSettings& settings) {
  if (settings.dirs.empty()) throw UsageError(NO_DIRS);
  if (!settings.dry_run && (settings.username.empty() || settings.password.empty()))
    throw UsageError(NO_ACCOUNT);
  if (settings.watch && settings.dry_run) throw UsageError(WATCH_DRY_RUN);
}

int cli_main(const std::vector<std::string>& args) {
  RunSettings settings;
  try {
    const CommandLine options = parse_command_line(args);
    if (options.help) {
      std::cout << help_text() << std::flush;
      return 0;
    }
    settings = load_config(options);
    check_settings(settings);
  } catch (const UsageError& e) {
    std::cerr << usage_text() << PROGRAM << ": error: " << e.what() << std::endl;
    return 2;
  } catch (const ConfigFileError& e) {
    std::cerr << PROGRAM << ": " << e.what() << std::endl;
    return 1;
  }
  if (settings.watch) return watch_with_interrupt(settings);
  return run_with_interrupt(std::move(settings));
}

}  // namespace tarvimo
