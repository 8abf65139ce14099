/*
 * Drives apply_config_file with JSON written into temporary folders and checks the two ways it can
 * end: the settings are filled in, or a ConfigFileError carries a message for the user. Most cases
 * go through failure_of, which turns that error into text so that a table of inputs can be
 * compared with expected phrases. File kinds and sizes are tested on real paths, and the last test
 * starts the built program to see how a refused file ends a whole run.
 */
#include "tarvimo_sync/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The checks search for the prefix "hunter2" rather than the whole value, so a message that quotes
// only part of the password fails too.
constexpr const char* SECRET = "hunter2-Qx7";

// nested(2) gives "[[1]]". Inside an object the braces count as one level more, so nested(63) as a
// member's value reaches 64 levels in all.
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The message of the ConfigFileError that applying `text` raises, or "" when
// it is accepted.
std::string failure_of(const std::string& text, RunSettings* settings = nullptr) {
  // Each call has a folder of its own, so no content carries over from an earlier call. An
  // exception of another type is not caught here and fails the calling test.
  TempDir dir;
  testing::write_file(dir / "config.json", text);
  RunSettings scratch;
  try {
    apply_config_file((dir / "config.json").string(), settings ? *settings : scratch);
  } catch (const ConfigFileError& e) {
    return e.what();
  }
  return "";
}

TEST(ConfigFile, RefusedContentNeverQuotesTheFile) {
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  // The two texts holding a NUL are built with an explicit length, because a std::string made from
  // a bare literal would stop at the NUL. In the first, {"password": "hunter2"} takes 23 bytes, so
  // the NUL is column 24, and the 8 bytes of the second object bring the length to 32. In the
  // second, 11 bytes come before the NUL at column 12, and 9 follow it, 21 in all. Change the text
  // and both the length and the expected column must follow.
  const Case cases[] = {
      {"deep batch", "{\"batch\": " + nested(25000) + "}", "nested deeper than 64"},
      {"deep workers", "{\"workers\": " + nested(25000) + "}", "nested deeper than 64"},
      {"deep ignored key", "{\"other\": " + nested(100) + "}", "nested deeper than 64"},
      {"cut after the password", "{\"username\": \"u\",\n  \"password\": \"" + std::string(SECRET),
       "第 2 行"},
      {"bad byte in the password", "{\"password\": \"" + std::string(SECRET) + "\xff\"}",
       "第 1 行"},
      {"text after the object", "{\"password\": \"" + std::string(SECRET) + "\"} x", "第 1 行"},
      {"number beyond double", "{\"batch\": 1e999, \"password\": \"" + std::string(SECRET) + "\"}",
       "UTF-8 JSON"},
      {"batch as a list", "{\"batch\": [8]}", "\"batch\" 应为数字或文本"},
      {"workers as an object", "{\"workers\": {\"n\": 4}}", "\"workers\" 应为数字或文本"},
      {"workers as a flag", "{\"workers\": true}", "\"workers\" 应为数字或文本"},
      {"api as a number", "{\"api\": 5}", "\"api\" 应为文本"},
      {"dirs as a number", "{\"dirs\": 5}", "\"dirs\" 应为路径列表或一个路径"},
      {"dirs holding a list", "{\"dirs\": [[\"a\"]]}", "\"dirs\" 应为文本"},
      {"NUL in a folder", R"({"dirs": ["\u0000x"]})", "NUL"},
      {"NUL in one folder", R"({"dirs": "photos\u0000"})", "NUL"},
      {"NUL in the progress file", R"({"state_file": "a\u0000b"})", "NUL"},
      {"a list on top", "[1, 2]", "顶层必须是 JSON 对象"},
      // The parser would take a NUL for the end of the text and drop what follows.
      {"NUL after the object", std::string("{\"password\": \"hunter2\"}\0{\"x\": 1}", 32),
       "第 1 行第 24 列"},
      {"NUL between members", std::string("{\"batch\": 3\0, \"x\": 1}", 21), "第 1 行第 12 列"},
  };
  for (const auto& c : cases) {
    const std::string message = failure_of(c.text);
    // Accepted content gives an empty message, which cannot contain the phrase, so this line also
    // fails when a refusal is missing.
    EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << c.name << ": " << message;
    // Two brackets in a row would mean that the nested value itself was copied into the message.
    EXPECT_EQ(message.find("[["), std::string::npos) << c.name << ": " << message;
  }
}

TEST(ConfigFile, AcceptsEveryTypeTheSettingsTake) {
  RunSettings settings;
  // Numbers and text are both taken for the counts and compared below in the type they were
  // written in. The flags take a list or an object as true when it has members, whatever those
  // hold: [[[]]] and {"a": 0} both switch theirs on.
  ASSERT_EQ(failure_of(R"({"batch": "3", "workers": 2.0, "dirs": "one", "api": null,
                           "dry_run": [[[]]], "force": {"a": 0}, "state_file": "s.json",
                           "progress_cb": [1]})",
                       &settings),
            "");
  EXPECT_EQ(settings.batch, "3");
  EXPECT_EQ(settings.workers, 2.0);
  EXPECT_EQ(settings.dirs, std::vector<std::string>{"one"});
  EXPECT_EQ(settings.api, "");
  EXPECT_TRUE(settings.dry_run);
  EXPECT_TRUE(settings.force);
  EXPECT_EQ(settings.state_file, "s.json");
  // A count beyond what any run uses is taken here; the run cuts it to the work.
  ASSERT_EQ(failure_of(R"({"batch": 9223372036854775807, "workers": "99999999999999999999999"})",
                       &settings),
            "");
  // This is the largest signed 64-bit integer, which must arrive exact and not rounded through a
  // double. The longer count is given as text and stays text, so nothing overflows here.
  EXPECT_EQ(settings.batch, 9223372036854775807LL);
  EXPECT_EQ(settings.workers, "99999999999999999999999");
  // The deepest nesting allowed is still read.
  EXPECT_EQ(failure_of("{\"dry_run\": " + nested(63) + "}"), "");
}

TEST(ConfigFile, OnlyRegularFilesOfAtMostOneMebibyte) {
  TempDir dir;
  // Unlike failure_of, this takes a path that already exists in some form, since the kind of file
  // is what is being tested.
  const auto failure = [](const fs::path& path) -> std::string {
    RunSettings settings;
    try {
      apply_config_file(path.string(), settings);
    } catch (const ConfigFileError& e) {
      return e.what();
    }
    return "";
  };
  const std::string object = "{\"batch\": 3}";
  // Spaces after the object are valid JSON, so full.json and over.json differ only in size: the
  // first is exactly at the limit and the second one byte over it.
  testing::write_file(dir / "full.json",
                      object + std::string(MAX_CONFIG_FILE_BYTES - object.size(), ' '));
  testing::write_file(dir / "over.json",
                      object + std::string(MAX_CONFIG_FILE_BYTES - object.size() + 1, ' '));
  fs::create_directory(dir / "folder.json");
  // No process writes to this pipe. An ordinary blocking open for reading would wait for a writer
  // and hang the test, so the refusal has to come without such a wait.
  ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink(dir / "full.json", dir / "link.json");

  EXPECT_EQ(failure(dir / "full.json"), "");
  // A link is judged by the file it leads to, not refused for being a link.
  EXPECT_EQ(failure(dir / "link.json"), "");
  EXPECT_NE(failure(dir / "over.json").find("超过 1 MiB"), std::string::npos);
  // /dev/zero has no end, so its kind has to stop the reading; waiting for the size limit would
  // give the other message.
  for (const fs::path& path : {fs::path("/dev/zero"), dir / "folder.json", dir / "pipe.json"}) {
    EXPECT_NE(failure(path).find("不是普通文件"), std::string::npos) << path;
  }
  const fs::path missing = dir / "missing.json";
  EXPECT_EQ(failure(missing), "文件或文件夹不存在，无法读取配置文件 " + missing.string() +
                                  "（Errno " + std::to_string(ENOENT) + "）");
}

TEST(ConfigFile, DeepValueEndsTheProgramWithStatusOne) {
  TempDir dir;
  testing::write_file(dir / "config.json", "{\"dirs\": [\".\"], \"batch\": " + nested(25000) + "}");
  // Needs the program already built below binary_dir().
  const auto result =
      testing::run_process({(testing::binary_dir() / "tarvimo_sync" / "tarvimo_sync").string(),
                            "--config", (dir / "config.json").string(), "--dry-run"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "");
  // The nested value alone is over 50000 characters long, so this bound shows that the error
  // output does not repeat it.
  EXPECT_LT(result.err.size(), 400u) << result.err;
}

}  // namespace
}  // namespace tarvimo
