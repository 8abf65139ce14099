#include "tarvimo_sync/cli.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

using testing::TempDir;
using testing::write_file;

RunSettings settings_of(const std::vector<std::string>& args) {
  return load_config(parse_command_line(args));
}

TEST(CommandLine, LongOptionConventions) {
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

TEST(CommandLine, DefaultsWithoutConfig) {
  const auto s = settings_of({"--dir", "A"});
  EXPECT_EQ(s.api, DEFAULT_API);
  EXPECT_EQ(s.classify, "auto");
  EXPECT_EQ(s.id_mode, "content");
  EXPECT_EQ(s.batch, 8);
  EXPECT_EQ(s.workers, 4);
  EXPECT_FALSE(s.dry_run);
  EXPECT_FALSE(s.force);
  EXPECT_EQ(s.state_file, "");
  EXPECT_EQ(s.formats, "standard");
}

TEST(CommandLine, FormatsFromTheFileThenTheOption) {
  EXPECT_EQ(settings_of({"--dir", "A", "--formats", "all"}).formats, "all");
  EXPECT_EQ(settings_of({"--dir", "A", "--form=standard"}).formats, "standard");
  TempDir dir;
  write_file(dir / "c.json", R"({"dirs": ["C"], "formats": "all"})");
  const std::string config = (dir / "c.json").string();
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
  const std::vector<std::vector<std::string>> rejected = {
      {"--d", "x"},             // ambiguous: --dir, --dry-run
      {"--classify", "smart"},  // not a choice
      {"--id-mode", "hash"},    // not a choice
      {"--workers", "four"},    // not a whole number
      {"--workers", "2.5"},     // not a whole number
      {"--nope"},               // unknown option
      {"--user"},               // missing value
      {"photos"},               // positional arguments are not taken
  };
  for (const auto& args : rejected) {
    EXPECT_THROW(parse_command_line(args), UsageError) << args[0];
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
  EXPECT_EQ(s.workers, "2");  // stays text until the uploads start
  EXPECT_TRUE(s.dry_run);
  EXPECT_FALSE(s.force);
  EXPECT_EQ(s.state_file, "s.json");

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
  EXPECT_TRUE(settings_of({"--config", ""}).dirs.empty());
}

TEST(LoadConfig, UnusableFilesAreConfigErrors) {
  TempDir dir;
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
  s.dry_run = true;
  EXPECT_NO_THROW(check_settings(s));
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
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testing::run_process(argv, {}, dir.path());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");  // nothing of a run was written
    const auto last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind(c.err_tail, 0), 0u) << result.err;
    if (c.status == 2) EXPECT_EQ(result.err.rfind("usage: tarvimo_sync", 0), 0u) << result.err;
  }

  const auto help = testing::run_process({binary, "--he"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Tarvimo·电脑版照片同步器：把本机照片自动分类并送进Tarvimo对应栏目"),
            std::string::npos);
  EXPECT_NE(help.out.find("只演练不上传"), std::string::npos);
}

}  // namespace
}  // namespace tarvimo
