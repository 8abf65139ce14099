#include "tarvimo_sync/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/program_options.hpp>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include "tarvimo_sync/log.h"
#include "tarvimo_sync/syncer.h"

namespace tarvimo {
namespace po = boost::program_options;

namespace {

constexpr const char* PROGRAM = "tarvimo_sync";
constexpr const char* DESCRIPTION =
    "Tarvimo·电脑版照片同步器：把本机照片自动分类并送进Tarvimo对应栏目";
constexpr const char* NO_DIRS = "请用 --dir 指定照片目录，或用 --config 提供配置文件";
constexpr const char* NO_ACCOUNT = "请提供Tarvimo用户名和密码（--user / --pass 或写在配置文件里）";
constexpr const char* INTERRUPTED = "\n\n已中断。进度已保存，下次运行会从断点继续。";
const std::vector<std::string> CLASSIFY_CHOICES = {"auto", "clip", "folder", "off"};
const std::vector<std::string> ID_MODE_CHOICES = {"content", "name"};
const std::vector<std::string> FORMATS_CHOICES = {"standard", "all"};

po::options_description option_table() {
  po::options_description table("options");
  // Every valued option collects all its occurrences; the last one wins
  // (--dir keeps them all), which Boost's single values would refuse.
  auto text = [] { return po::value<std::vector<std::string>>(); };
  table.add_options()("help,h", "显示帮助并退出")("config", text()->value_name("CONFIG"),
                                                  "配置文件（JSON），推荐")(
      "dir", text()->value_name("DIR"), "照片目录，可重复指定多个")(
      "user", text()->value_name("USER"), "Tarvimo用户名")("pass", text()->value_name("PASS"),
                                                           "Tarvimo密码")(
      "api", text()->value_name("API"), ("服务器地址，默认 " + std::string(DEFAULT_API)).c_str())(
      "classify", text()->value_name("{auto,clip,folder,off}"),
      "识别方式：auto=自动挑最好的（默认）")("id-mode", text()->value_name("{content,name}"),
                                             "照片身份识别：content=按内容(默认)，name=按文件名")(
      "workers", text()->value_name("WORKERS"), "并发上传数，默认 4")(
      "state", text()->value_name("STATE"), "进度文件路径")(
      "formats", text()->value_name("{standard,all}"),
      "照片格式：standard=常见格式（默认），all=另含 HEIC/HEIF/AVIF/JXL")(
      "dry-run", "只演练不上传")("force", "忽略进度，全部重传");
  return table;
}

std::optional<std::string> last_value(const po::variables_map& values, const char* name) {
  if (!values.count(name)) return std::nullopt;
  return values[name].as<std::vector<std::string>>().back();
}

std::string choice(const po::variables_map& values, const char* name,
                   const std::vector<std::string>& choices) {
  const std::string value = *last_value(values, name);
  for (const auto& allowed : choices) {
    if (value == allowed) return value;
  }
  std::string list;
  for (const auto& allowed : choices) list += (list.empty() ? "'" : ", '") + allowed + "'";
  throw UsageError("argument --" + std::string(name) + ": invalid choice: '" + value +
                   "' (choose from " + list + ")");
}

long whole_number_option(const std::string& value) {
  try {
    size_t used = 0;
    const long number = std::stol(value, &used);
    if (used == value.size()) return number;
  } catch (const std::exception&) {
    // Reported below like any other text that is not a whole number.
  }
  throw UsageError("argument --workers: invalid int value: '" + value + "'");
}

void set_if_given(const std::optional<std::string>& option, std::string& setting) {
  if (option && !option->empty()) setting = *option;
}

// Ctrl+C: the first press asks the run to end where it stands (the watcher
// thread passes it on, since a signal handler may not touch the run); a
// second press ends the process at once.
int interrupt_pipe[2] = {-1, -1};
std::atomic<int> interrupt_count{0};

void on_interrupt(int) {
  if (interrupt_count.fetch_add(1) > 0) {
    const std::string_view text = INTERRUPTED;
    [[maybe_unused]] auto written = write(STDOUT_FILENO, text.data(), text.size());
    written = write(STDOUT_FILENO, "\n", 1);
    _exit(1);
  }
  const char byte = 1;
  [[maybe_unused]] auto written = write(interrupt_pipe[1], &byte, 1);
}

// Runs `syncer` with Ctrl+C routed to its interrupt(). Returns the status.
int run_with_interrupt(Syncer& syncer) {
  if (pipe(interrupt_pipe) != 0) throw Error("pipe failed", "OSError");
  std::thread watcher([&syncer] {
    char byte;
    if (read(interrupt_pipe[0], &byte, 1) == 1 && byte == 1) syncer.interrupt();
  });
  std::signal(SIGINT, on_interrupt);
  int status = 0;
  try {
    syncer.run();
  } catch (const RunInterrupted&) {
    status = 1;
  } catch (const std::exception& e) {
    log(std::string("\n出错了：") + e.what());
    status = 2;
  }
  std::signal(SIGINT, SIG_DFL);
  const char stop_watching = 0;
  [[maybe_unused]] auto written = write(interrupt_pipe[1], &stop_watching, 1);
  watcher.join();
  if (status == 1) log(INTERRUPTED);
  return status;
}

}  // namespace

std::string usage_text() {
  return "usage: tarvimo_sync [-h] [--config CONFIG] [--dir DIR] [--user USER] [--pass PASS] "
         "[--api API]\n"
         "                    [--classify {auto,clip,folder,off}] [--id-mode {content,name}]\n"
         "                    [--workers WORKERS] [--state STATE] [--formats {standard,all}]\n"
         "                    [--dry-run] [--force]\n";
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
    const auto parsed = po::command_line_parser(args).options(table).run();
    for (const auto& option : parsed.options) {
      if (option.position_key >= 0)
        throw UsageError("unrecognized arguments: " + option.value.front());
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
  if (values.count("dir")) options.dirs = values["dir"].as<std::vector<std::string>>();
  if (values.count("classify")) options.classify = choice(values, "classify", CLASSIFY_CHOICES);
  if (values.count("id-mode")) options.id_mode = choice(values, "id-mode", ID_MODE_CHOICES);
  if (values.count("formats")) options.formats = choice(values, "formats", FORMATS_CHOICES);
  if (auto workers = last_value(values, "workers")) options.workers = whole_number_option(*workers);
  options.dry_run = values.count("dry-run") > 0;
  options.force = values.count("force") > 0;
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
  return settings;
}

void check_settings(const RunSettings& settings) {
  if (settings.dirs.empty()) throw UsageError(NO_DIRS);
  if (!settings.dry_run && (settings.username.empty() || settings.password.empty()))
    throw UsageError(NO_ACCOUNT);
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
  try {
    Syncer syncer(std::move(settings));
    return run_with_interrupt(syncer);
  } catch (const std::exception& e) {
    log(std::string("\n出错了：") + e.what());
    return 2;
  }
}

}  // namespace tarvimo
