/*
 * Checks how command-line arguments and a JSON config file become the settings of a run, and how
 * the finished program reports mistakes. parse_command_line() handles option syntax and throws
 * UsageError; load_config() merges the file with the options and throws ConfigFileError;
 * check_settings() then decides whether the result is enough to start. The first tests call these
 * functions directly. The later ones run the built program and look at its exit status, its output
 * streams and what it leaves behind.
 */
#include "tarvimo_sync/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "tarvimo_sync/text.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Runs both steps in order, so a test can meet a UsageError from the parser or a ConfigFileError
// from the merge, depending on which step refuses the input.
RunSettings settings_of(const std::vector<std::string>& args) {
  return load_config(parse_command_line(args));
}

TEST(CommandLine, LongOptionConventions) {
  // Covers both ways of giving a value, "--opt value" and "--opt=value", and shortened names that
  // match just one option, such as "--us" for --user. Repeating --dir collects values.
  const auto s = settings_of({"--dir", "A", "--dir=B", "--us", "li", "--pass=x", "--pass", "y",
                              "--id=name", "--cl", "off", "--wor", "6", "--dry", "--force", "--sta",
                              "p.json", "--api", "http://h/"});
  EXPECT_EQ(s.dirs, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.username, "li");
  EXPECT_EQ(s.password, "y");  // last value wins
  EXPECT_EQ(s.id_mode, "name");
  EXPECT_EQ(s.classify, "off");
  EXPECT_EQ(s.workers, 6);
  EXPECT_TRUE(s.dry_run);
  EXPECT_TRUE(s.force);
  EXPECT_EQ(s.state_file, "p.json");
  EXPECT_EQ(s.api, "http://h/");
}

TEST(CommandLine, RepeatedSwitchesEmptyValuesAndBlanksAroundNumbers) {
  // A switch given twice means the same as once and is no error.
  const auto repeated =
      parse_command_line({"--dry-run", "--dry-run", "--force", "--force", "-h", "-h"});
  EXPECT_TRUE(repeated.dry_run);
  EXPECT_TRUE(repeated.force);
  EXPECT_TRUE(repeated.help);

  // "--opt=" gives the empty text, exactly as "--opt ''" does.
  const auto empty = parse_command_line({"--config=", "--pass=", "--state=", "--dir="});
  EXPECT_EQ(empty.config, "");
  EXPECT_EQ(empty.pass, "");
  EXPECT_EQ(empty.state, "");
  EXPECT_EQ(empty.dirs, (std::vector<std::string>{""}));
  const auto spelt = parse_command_line({"--config", "", "--pass", "", "--state", "", "--dir", ""});
  EXPECT_EQ(spelt.config, empty.config);
  EXPECT_EQ(spelt.pass, empty.pass);
  EXPECT_EQ(spelt.state, empty.state);
  EXPECT_EQ(spelt.dirs, empty.dirs);

  // Blanks around the number are dropped, tabs and line breaks included, and a sign is allowed.
  // The parser accepts -2 because it checks only the form of the number, not its range.
  const std::pair<std::string, long> numbers[] = {{"3", 3},     {" 3", 3},  {"3 ", 3}, {"  3  ", 3},
                                                  {"\t3\n", 3}, {"-2", -2}, {"+5", 5}};
  for (const auto& [text, number] : numbers) {
    EXPECT_EQ(parse_command_line({"--workers", text}).workers, number) << "\"" << text << "\"";
    EXPECT_EQ(parse_command_line({"--workers=" + text}).workers, number) << "\"" << text << "\"";
  }

  // After "=" a value may look like an option; a negative number is a value.
  EXPECT_EQ(parse_command_line({"--pass=--force"}).pass, "--force");
  EXPECT_FALSE(parse_command_line({"--pass=--force"}).force);
  EXPECT_EQ(parse_command_line({"--user", "-1.5"}).user, "-1.5");
}

TEST(CommandLine, DefaultsWithoutConfig) {
  const auto s = settings_of({"--dir", "A"});
  EXPECT_EQ(s.api, DEFAULT_API);
  EXPECT_EQ(s.classify, "auto");
  EXPECT_EQ(s.id_mode, "content");
  EXPECT_EQ(s.batch, 8);
  EXPECT_EQ(s.workers, 4);
  EXPECT_FALSE(s.dry_run);
  EXPECT_FALSE(s.force);
  // Empty means that no progress file was named.
  EXPECT_EQ(s.state_file, "");
  EXPECT_EQ(s.formats, "standard");
}

TEST(CommandLine, FormatsFromTheFileThenTheOption) {
  EXPECT_EQ(settings_of({"--dir", "A", "--formats", "all"}).formats, "all");
  EXPECT_EQ(settings_of({"--dir", "A", "--form=standard"}).formats, "standard");
  TempDir dir;
  write_file(dir / "c.json", R"({"dirs": ["C"], "formats": "all"})");
  const std::string config = (dir / "c.json").string();
  // The file's value holds until --formats is given, and then the option wins.
  EXPECT_EQ(settings_of({"--config", config}).formats, "all");
  EXPECT_EQ(settings_of({"--config", config, "--formats", "standard"}).formats, "standard");
  try {
    parse_command_line({"--formats", "raw"});
    FAIL() << "--formats raw was taken";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(),
                 "argument --formats: invalid choice: 'raw' (choose from 'standard', 'all')");
  }
}

TEST(CommandLine, RejectedCommandLines) {
  // Each row must fail in the parser itself, before any config file is read. An argument that
  // looks like an option is not taken as the value of the one before it, and a wrong value is an
  // error even when a later one would replace it.
  const std::vector<std::vector<std::string>> rejected = {
      {"--d", "x"},                             // ambiguous: --dir, --dry-run
      {"--classify", "smart"},                  // not a choice
      {"--id-mode", "hash"},                    // not a choice
      {"--workers", "four"},                    // not a whole number
      {"--workers", "2.5"},                     // not a whole number
      {"--nope"},                               // unknown option
      {"--user"},                               // missing value
      {"photos"},                               // positional arguments are not taken
      {"--state", "--dry-run"},                 // the next argument is an option, not a value
      {"--pass", "--force"},                    //
      {"--sta", "--force"},                     //
      {"--user", "-x"},                         //
      {"--dir", "--dir", "A"},                  //
      {"--workers", "--dry-run"},               //
      {"--classify", "-h"},                     //
      {"--workers", "3 4"},                     // not one whole number
      {"--workers", "four", "--workers", "3"},  // every value is checked, not only the last
      {"--classify", "smart", "--classify", "auto"},
      {"--dry-run=1"},  // switches take no value
      {"--force="},
      {"--", "--dir"},  // after "--" only positional arguments
  };
  for (const auto& args : rejected) {
    EXPECT_THROW(parse_command_line(args), UsageError) << args[0] << " " << args.back();
  }
  try {
    parse_command_line({"--dir", "A", "--sta", "--dry-run"});
    FAIL() << "a missing value accepted";
  } catch (const UsageError& e) {
    // Typed as "--sta", the option is named in full in the message.
    EXPECT_STREQ(e.what(), "argument --state: expected one argument");
  }
}

TEST(CommandLine, WatchSettleAndExcludeFromTheFileThenTheOptions) {
  const auto plain = settings_of({"--dir", "A"});
  EXPECT_FALSE(plain.watch);
  EXPECT_EQ(plain.settle_seconds, 30);
  EXPECT_TRUE(plain.exclude.empty());

  TempDir dir;
  write_file(dir / "c.json",
             R"({"dirs": ["C"], "watch": 1, "settle": "45", "exclude": ["*.png"]})");
  const std::string config = (dir / "c.json").string();
  const auto from_file = settings_of({"--config", config});
  EXPECT_TRUE(from_file.watch);
  EXPECT_EQ(from_file.settle_seconds, 45);
  EXPECT_EQ(from_file.exclude, (std::vector<std::string>{"*.png"}));
  // --exclude adds to the file's patterns; --settle replaces its value.
  const auto both = settings_of(
      {"--config", config, "--exclude", "private", "--exclude=2019/**", "--settle", " 2 "});
  EXPECT_EQ(both.exclude, (std::vector<std::string>{"*.png", "private", "2019/**"}));
  EXPECT_EQ(both.settle_seconds, 2);
  // A single text is accepted for exclude and becomes a list of one. The --watch switch given
  // below overrides the file's false.
  write_file(dir / "one.json", R"({"exclude": "tmp", "settle": 1, "watch": false})");
  const auto one = settings_of({"--config", (dir / "one.json").string(), "--watch"});
  EXPECT_EQ(one.exclude, (std::vector<std::string>{"tmp"}));
  EXPECT_EQ(one.settle_seconds, 1);
  EXPECT_TRUE(one.watch);
}

TEST(CommandLine, NewOptionsMakeShortPrefixesAmbiguous) {
  // "--w" fits both --watch and --workers, and "--s" fits --state and --settle. One more letter
  // settles it, as the calls after the loop show.
  for (const char* ambiguous : {"--w", "--s"}) {
    try {
      parse_command_line({ambiguous, "3"});
      FAIL() << ambiguous << " was taken";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("ambiguous"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(parse_command_line({"--wo", "3"}).workers, 3);
  EXPECT_EQ(parse_command_line({"--st", "p.json"}).state, "p.json");
  EXPECT_TRUE(parse_command_line({"--wa"}).watch);
  // The parser keeps the settle value as text. load_config() converts and checks it, which is why
  // a bad one is a ConfigFileError and not a UsageError.
  EXPECT_EQ(parse_command_line({"--se", "5"}).settle, "5");
  EXPECT_EQ(parse_command_line({"--ex", "a", "--ex", "b"}).exclude,
            (std::vector<std::string>{"a", "b"}));
}

TEST(LoadConfig, UnusableSettleAndExcludeValuesAreConfigErrors) {
  // Only whole numbers from 1 up are accepted. "1e3" is refused for its notation and "9999999999"
  // for its size.
  for (const char* settle : {"0", "-3", "2.5", "abc", "", "1e3", "9999999999"}) {
    EXPECT_THROW(settings_of({"--dir", "A", "--settle", settle}), ConfigFileError) << settle;
  }
  for (const char* pattern : {"", "***", "a**"}) {
    EXPECT_THROW(settings_of({"--dir", "A", "--exclude", pattern}), ConfigFileError) << pattern;
  }
  TempDir dir;
  // The same rules apply to values from the file. Here `true` is not taken as the number 1, and
  // each entry of exclude must be text.
  const std::pair<const char*, const char*> files[] = {
      {"zero.json", R"({"settle": 0})"},       {"negative.json", R"({"settle": -5})"},
      {"fraction.json", R"({"settle": 1.5})"}, {"text.json", R"({"settle": "soon"})"},
      {"flag.json", R"({"settle": true})"},    {"numbers.json", R"({"exclude": [1]})"},
      {"object.json", R"({"exclude": {}})"},   {"bad.json", R"({"exclude": ["a/***"]})"},
  };
  for (const auto& [name, text] : files) {
    write_file(dir / name, text);
    EXPECT_THROW(settings_of({"--config", (dir / name).string()}), ConfigFileError) << name;
  }
}

TEST(LoadConfig, FileThenOptions) {
  TempDir dir;
  write_file(dir / "c.json",
             R"({"dirs": ["C"], "username": "u", "password": "p", "classify": "夜间模式",
      "batch": 3, "workers": "2", "dry_run": 1, "force": [], "state_file": "s.json", "progress_cb": 1, "x": 1})");
  const std::string config = (dir / "c.json").string();

  auto s = settings_of({"--config", config});
  EXPECT_EQ(s.dirs, (std::vector<std::string>{"C"}));
  EXPECT_EQ(s.classify, "夜间模式");  // taken without validation
  EXPECT_EQ(s.batch, 3);
  // An int from the option and a text from the file can both be stored here, so code that reads
  // workers must cope with either.
  EXPECT_EQ(s.workers, "2");  // stays text until the uploads start
  EXPECT_TRUE(s.dry_run);
  EXPECT_FALSE(s.force);
  EXPECT_EQ(s.state_file, "s.json");

  // Zero and the empty text count as not given, so these two options leave the file's values
  // alone. --dir, in contrast to --exclude, discards the file's list.
  s = settings_of({"--config", config, "--dir", "A", "--dir", "B", "--workers", "0", "--user", ""});
  EXPECT_EQ(s.dirs, (std::vector<std::string>{"A", "B"}));  // --dir replaces the file's list
  EXPECT_EQ(s.workers, "2");                                // --workers 0 keeps the file's value
  EXPECT_EQ(s.username, "u");                               // an empty value replaces nothing
  EXPECT_TRUE(s.dry_run);                                   // no option switches it off
}

TEST(LoadConfig, DirsAsOneTextAndEmptyConfigName) {
  TempDir dir;
  write_file(dir / "c.json", R"({"dirs": "/photos/only"})");
  EXPECT_EQ(settings_of({"--config", (dir / "c.json").string()}).dirs,
            (std::vector<std::string>{"/photos/only"}));
  // An empty config name means no config file at all, not a file that cannot be opened.
  EXPECT_TRUE(settings_of({"--config", ""}).dirs.empty());
}

TEST(LoadConfig, UnusableFilesAreConfigErrors) {
  TempDir dir;
  // In turn: valid JSON that is not an object, a text cut short, a byte order mark in front, a
  // byte that is not valid UTF-8, and a wrong type for dirs.
  const std::pair<const char*, std::string> files[] = {
      {"list.json", "[1, 2]"},         {"bad.json", "{\"dirs\": "},
      {"bom.json", "\xEF\xBB\xBF{}"},  {"latin1.json", "{\"username\": \"\xe9\"}"},
      {"typed.json", "{\"dirs\": 5}"},
  };
  for (const auto& [name, text] : files) {
    write_file(dir / name, text);
    EXPECT_THROW(settings_of({"--config", (dir / name).string()}), ConfigFileError) << name;
  }
  EXPECT_THROW(settings_of({"--config", (dir / "missing.json").string()}), ConfigFileError);
}

TEST(CheckSettings, RootsAndAccount) {
  // The same object is filled in step by step, so each check fails for just one reason: first no
  // roots, then no password.
  RunSettings s;
  try {
    check_settings(s);
    FAIL() << "no roots accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "请用 --dir 指定照片目录，或用 --config 提供配置文件");
  }
  s.dirs = {"A"};
  s.username = "u";
  try {
    check_settings(s);
    FAIL() << "missing password accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "请提供Tarvimo用户名和密码（--user / --pass 或写在配置文件里）");
  }
  // A dry run uploads nothing and needs no account, so the missing password no longer matters.
  s.dry_run = true;
  EXPECT_NO_THROW(check_settings(s));
  // Refused even though roots are present and a dry run needs no account; the two modes exclude
  // each other.
  s.watch = true;
  try {
    check_settings(s);
    FAIL() << "a dry run that watches accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--watch 不能与 --dry-run 一起使用：演练不会结束");
  }
  s.dry_run = false;
  s.password = "p";
  EXPECT_NO_THROW(check_settings(s));
}

}  // namespace
}  // namespace tarvimo

namespace tarvimo {
namespace {

// What the user sees: statuses and where messages go.
TEST(CommandLineExecutable, StatusesAndStreams) {
  const auto binary = (testing::binary_dir() / "tarvimo_sync" / "tarvimo_sync").string();
  TempDir dir;
  write_file(dir / "list.json", "[]");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_tail;  // the last line on the error stream
  };
  // Mistakes on the command line and incomplete settings end with status 2. Config errors end with
  // status 1, and that includes bad --settle and --exclude values, because load_config() is what
  // checks them.
  const Case cases[] = {
      {{"--bogus"}, 2, "tarvimo_sync: error: "},
      {{"--dir", "x", "--classify", "smart"},
       2,
       "tarvimo_sync: error: argument --classify: invalid choice"},
      {{}, 2, "tarvimo_sync: error: 请用 --dir 指定照片目录，或用 --config 提供配置文件"},
      {{"--dir", "x", "--user", "u"},
       2,
       "tarvimo_sync: error: 请提供Tarvimo用户名和密码（--user / --pass 或写在配置文件里）"},
      {{"--config", (dir / "missing.json").string(), "--dir", "x", "--dry-run"},
       1,
       "tarvimo_sync: "},
      {{"--config", (dir / "list.json").string(), "--dir", "x", "--dry-run"}, 1, "tarvimo_sync: "},
      {{"--dir", "x", "--dry-run", "--watch"},
       2,
       "tarvimo_sync: error: --watch 不能与 --dry-run 一起使用"},
      {{"--dir", "x", "--dry-run", "--settle", "0"},
       1,
       "tarvimo_sync: argument --settle: 应为不小于 1 的整数（秒）：'0'"},
      {{"--dir", "x", "--dry-run", "--exclude", "***"}, 1, "tarvimo_sync: 排除规则 \"***\" 无效："},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Runs inside the temporary directory, so relative names such as "x" are looked up there.
    const auto result = testing::run_process(argv, {}, dir.path());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");  // nothing of a run was written
    // Finds the last line. Starting at size() - 2 passes over the final line break: in "a\nbc\n"
    // the search starts at index 3, finds the break at 1, and the line begins at 2. With no
    // earlier break, npos + 1 wraps to 0 and the whole text is taken.
    const auto last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the line
    // begins with the expected text.
    EXPECT_EQ(last.rfind(c.err_tail, 0), 0u) << result.err;
    if (c.status == 2) {
      // The usage text comes first for status 2 only; the config errors are not checked for it.
      EXPECT_EQ(result.err.rfind("usage: tarvimo_sync", 0), 0u) << result.err;
    }
  }

  // The shortened "--he" works for help too, which goes to the output stream with status 0.
  const auto help = testing::run_process({binary, "--he"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Tarvimo·电脑版照片同步器：把本机照片自动分类并送进Tarvimo对应栏目"),
            std::string::npos);
  EXPECT_NE(help.out.find("只演练不上传"), std::string::npos);
}

// The help is valid UTF-8 and never wraps a text: each stays whole on a line.
TEST(CommandLineExecutable, HelpKeepsEveryTextWholeOnOneLine) {
  const auto binary = (testing::binary_dir() / "tarvimo_sync" / "tarvimo_sync").string();
  const auto help = testing::run_process({binary, "-h"});
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(is_valid_utf8(help.out));
  std::vector<std::string> lines;
  std::istringstream stream(help.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // Pairs an option with its description. The empty option of the first pair is found in any line,
  // so there only the text counts.
  const std::pair<std::string, std::string> texts[] = {
      {"", "Tarvimo·电脑版照片同步器：把本机照片自动分类并送进Tarvimo对应栏目"},
      {"--help", "显示帮助并退出"},
      {"--config", "配置文件（JSON），推荐"},
      {"--dir", "照片目录，可重复指定多个"},
      {"--user", "Tarvimo用户名"},
      {"--pass", "Tarvimo密码"},
      {"--api", "服务器地址，默认 " + std::string(DEFAULT_API)},
      {"--classify", "识别方式：auto=自动挑最好的（默认）"},
      {"--id-mode", "照片身份识别：content=按内容(默认)，name=按文件名"},
      {"--workers", "并发上传数，默认 4"},
      {"--state", "进度文件路径"},
      {"--dry-run", "只演练不上传"},
      {"--force", "忽略进度，全部重传"},
  };
  for (const auto& [option, text] : texts) {
    // Both parts must be on the same line. A description wrapped in the middle, or moved to the
    // line below its option, would not be found.
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos && l.find(option) != std::string::npos;
    });
    EXPECT_NE(line, lines.end()) << option << " " << text << " is not whole on one line:\n"
                                 << help.out;
  }
}

// A malformed command line ends with the parser error before anything runs:
// no request reaches the service and no file appears, whatever the options
// around the fault would have done.
TEST(CommandLineExecutable, MalformedCommandLinesChangeNothing) {
  const auto binary = (testing::binary_dir() / "tarvimo_sync" / "tarvimo_sync").string();
  testing::LocalArchive archive;
  TempDir dir;
  fs::create_directory(dir / "photos");
  fs::copy_file(testing::photos_dir() / "gps" / "DSCN0010.jpg", dir / "photos" / "DSCN0010.jpg");
  // Collects the relative names of everything below the temporary directory. Being a set, it does
  // not depend on the order in which the directory is walked.
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      names.insert(fs::relative(entry.path(), dir.path()).string());
    return names;
  };
  const auto before = listing();
  // A complete set of options that would upload the photo if used alone, so each row appended to
  // it is the only reason for the program to stop.
  const std::vector<std::string> account = {"--dir",      "photos", "--user", "alice",
                                            "--pass",     "secret", "--api",  archive.api(),
                                            "--classify", "folder"};
  // Many rows would do something visible if the fault were let through. Taking "--dry-run" as the
  // value of --state, for instance, would start a real upload with a progress file of that name.
  const std::vector<std::vector<std::string>> rows = {
      {"--state", "--dry-run"},
      {"--state", "s.json", "--pass", "--force"},
      {"--state", "s.json", "--user", "-x"},
      {"--state", "s.json", "--workers", "--force"},
      {"--state", "s.json", "--dir", "--dry-run"},
      {"--state", "s.json", "--config", "--dry-run"},
      {"--state", "s.json", "--dry-run=yes"},
      {"--state", "s.json", "--force="},
      {"--state", "s.json", "--workers", "2 2"},
      {"--state", "s.json", "--workers", "x", "--workers", "2"},
      {"--state", "s.json", "--id-mode", "hash", "--id-mode", "name"},
      {"--state", "s.json", "photos"},
      {"--state", "s.json", "--d", "photos"},
      {"--state", "s.json", "--pass"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), account.begin(), account.end());
    argv.insert(argv.end(), row.begin(), row.end());
    // The program is a separate process, so it gets the archive's settings through its
    // environment; trust_in_process() would not reach it.
    const auto result = testing::run_process(argv, archive.env(), dir.path());
    // Shows the last two arguments of the row in failure messages, so every row needs at least
    // two.
    const std::string shown = row[row.size() - 2] + " " + row.back();
    EXPECT_EQ(result.status, 2) << shown << "\n" << result.out << result.err;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err.rfind("usage: tarvimo_sync", 0), 0u) << shown << "\n" << result.err;
    const auto last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("tarvimo_sync: error: ", 0), 0u) << shown << "\n" << result.err;
    // Compared after every row, so a stray file is blamed on the command line that created it.
    EXPECT_EQ(listing(), before) << shown;
  }
  EXPECT_EQ(archive.requests().size(), 0u) << archive.requests().dump();

  // The same command line without a fault does reach the service.
  std::vector<std::string> argv = {binary};
  // Serves as a control: it shows that the account, photo and server do work, so the zero requests
  // above come from the faults and not from a broken setup.
  argv.insert(argv.end(), account.begin(), account.end());
  argv.insert(argv.end(), {"--state", "s.json"});
  const auto good = testing::run_process(argv, archive.env(), dir.path());
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(archive.records().size(), 1u);
  // The progress file that was absent after all the faulty runs appears once a run succeeds.
  EXPECT_TRUE(fs::exists(dir / "s.json"));
}

}  // namespace
}  // namespace tarvimo
