#include "tarvimo_sync/progress_file.h"

#include <gtest/gtest.h>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* FRESH = R"({"version": "1.0.1", "items": {}})";

TEST(ProgressFile, SavedOnOneLineInTheGivenOrder) {
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  Json state = Json::object();
  state["version"] = "0.9";
  state["items"]["b1"] = {{"sig", "20480:1700000000"},
                          {"ok", true},
                          {"category", "风景"},
                          {"name", "照片 \"1\".jpg"},
                          {"t", 1700000123}};
  state["items"]["a2"] = {{"sig", "1:-1"}, {"ok", false}, {"err", "读图失败:OSError"}};
  state["extra"] = Json::array({1, 2.5, nullptr});
  save_state(path, state);
  EXPECT_EQ(read_file(path),
            R"({"version": "0.9", "items": {"b1": {"sig": "20480:1700000000", "ok": true, )"
            R"("category": "风景", "name": "照片 \"1\".jpg", "t": 1700000123}, )"
            R"("a2": {"sig": "1:-1", "ok": false, "err": "读图失败:OSError"}}, )"
            R"("extra": [1, 2.5, null]})");
  EXPECT_FALSE(fs::exists(dir / (std::string(STATE_FILE) + ".tmp")));
  EXPECT_EQ(load_state(path), state);
}

TEST(ProgressFile, MissingFileGivesFreshState) {
  TempDir dir;
  const Json state = load_state(dir / STATE_FILE);
  EXPECT_EQ(dump_compact(state), FRESH);
  EXPECT_FALSE(fs::exists(dir / STATE_FILE)) << "loading never writes";
}

TEST(ProgressFile, BrokenFileGivesFreshStateAndStaysUntilSaved) {
  const std::string broken[] = {
      "",
      "not json",
      R"({"version": "1.0.1", "items": {})",
      "\xEF\xBB\xBF"
      R"({"version": "1.0.1", "items": {"a": {}}})",
      "{\"items\": {\"a\": {\"name\": \"\xff\xfe\"}}}",
      R"({"items": {}} trailing)",
      "[]",
      R"("text")",
      "null",
      "42",
      R"({"items": []})",
      R"({"items": "none"})",
      R"({"items": null})",
      R"({"items": {}, "x": 1 // comment
      })",
      R"({"items": {"a": )" + std::string(30000, '[') + std::string(30000, ']') + "}}",
      R"({"items": {"a": )" + std::string(64, '[') + std::string(64, ']') + "}}",
  };
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  for (const std::string& text : broken) {
    write_file(path, text);
    EXPECT_EQ(dump_compact(load_state(path)), FRESH) << text;
    EXPECT_EQ(read_file(path), text);
  }
  save_state(path, load_state(path));
  EXPECT_EQ(read_file(path), FRESH);
}

TEST(ProgressFile, FolderAtThePathGivesFreshState) {
  TempDir dir;
  fs::create_directory(dir / STATE_FILE);
  EXPECT_EQ(dump_compact(load_state(dir / STATE_FILE)), FRESH);
}

TEST(ProgressFile, LoadedStateIsWrittenBackUnchanged) {
  const std::string kept[] = {
      R"({"items": {}})",
      R"({"x": {"z": 1, "a": [true, false]}, "items": {"k": "not an object"}, "version": "7"})",
      R"({"version": "1.0.1", "items": {"id": {"sig": "1:2", "ok": true, "category": "人像", )"
      R"("name": "a.jpg", "t": 1}}, "note": "中文 \u00e9 \n"})",
      R"({"items": {}, "n": [-5, 18446744073709551615, 1.5e-07, 3.0, 0.1]})",
  };
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  for (const std::string& text : kept) {
    write_file(path, text);
    const Json state = load_state(path);
    EXPECT_EQ(state, parse_json(text)) << text;
    save_state(path, state);
    EXPECT_EQ(read_file(path), dump_compact(parse_json(text))) << text;
  }
}

// The loader indexes large objects instead of searching them; it must still
// build exactly what the ordered parser builds, repeated keys included.
TEST(ProgressFile, LargeObjectsLoadLikeTheOrderedParser) {
  std::string text = R"({"items": {)";
  for (int i = 0; i < 3000; ++i) {
    text += "\"id" + std::to_string((i * 7919) % 3000) + "\": {\"sig\": \"" + std::to_string(i) +
            ":1\", \"ok\": true, \"ok\": " + (i % 2 ? "false" : "true") + "}, ";
  }
  text += R"("id5": {"sig": "last"}, "id2999": 1, "small": {"a": 1, "a": 2, "b": 3}}, )";
  text += R"("version": "1.0.1", "version": "2"})";
  TempDir dir;
  write_file(dir / STATE_FILE, text);
  const Json state = load_state(dir / STATE_FILE);
  const Json expected = parse_json(text);
  EXPECT_EQ(dump_compact(state), dump_compact(expected));
  EXPECT_EQ(state["items"].size(), 3001u);
  EXPECT_EQ(state["items"]["id5"], Json({{"sig", "last"}}));
  EXPECT_EQ(state["version"], "2");
}

TEST(ProgressFile, SaveReplacesTheFileAndEmptiesAStaleTmp) {
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  write_file(path, std::string(5000, 'o'));
  write_file(dir / (std::string(STATE_FILE) + ".tmp"), std::string(9000, 't'));
  save_state(path, load_state(path));
  EXPECT_EQ(read_file(path), FRESH);
  EXPECT_FALSE(fs::exists(dir / (std::string(STATE_FILE) + ".tmp")));
}

TEST(ProgressFile, FailedSaveThrowsAndKeepsThePreviousFile) {
  TempDir dir;
  const Json state = Json{{"version", "1.0.1"}, {"items", {{"a", {{"ok", true}}}}}};

  // Folder missing: it is never created.
  try {
    save_state(dir / "absent" / STATE_FILE, state);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find((dir / "absent").string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // The ".tmp" path cannot be written.
  const fs::path path = dir / STATE_FILE;
  write_file(path, "previous");
  fs::create_directories(dir / (std::string(STATE_FILE) + ".tmp") / "x");
  EXPECT_THROW(save_state(path, state), Error);
  EXPECT_EQ(read_file(path), "previous");

  // The rename fails: the progress file's place is taken by a folder.
  const fs::path blocked = dir / "blocked.json";
  write_file(blocked / "inside", "");
  try {
    save_state(blocked, state);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_NE(std::string(e.what()).find(" -> "), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(blocked / "inside"), "");
}

TEST(SkipRule, SkipsOnlySyncedUnchangedItemsWithoutForce) {
  const Json items = parse_json(R"({
    "synced": {"sig": "10:5", "ok": true, "category": "风景"},
    "failed": {"sig": "10:5", "ok": false, "err": "缩略图过大"},
    "no_ok": {"sig": "10:5"},
    "ok_one": {"sig": "10:5", "ok": 1},
    "ok_text": {"sig": "10:5", "ok": "true"},
    "sig_number": {"sig": 10, "ok": true},
    "no_sig": {"ok": true},
    "empty": {},
    "text": "10:5",
    "list": ["10:5", true]
  })");
  const struct {
    const char* local_id;
    const char* sig;
    bool force;
    bool skip;
  } cases[] = {
      {"synced", "10:5", false, true},   {"synced", "10:6", false, false},
      {"synced", "11:5", false, false},  {"synced", "10:5", true, false},
      {"absent", "10:5", false, false},  {"failed", "10:5", false, false},
      {"no_ok", "10:5", false, false},   {"ok_one", "10:5", false, false},
      {"ok_text", "10:5", false, false}, {"sig_number", "10", false, false},
      {"no_sig", "10:5", false, false},  {"empty", "10:5", false, false},
      {"text", "10:5", false, false},    {"list", "10:5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_skip(items, c.local_id, c.sig, c.force), c.skip)
        << c.local_id << " " << c.sig << " force=" << c.force;
  }
  for (const Json& not_items : {Json(), Json::array({"synced"}), Json("synced")}) {
    EXPECT_FALSE(should_skip(not_items, "synced", "10:5", false)) << not_items.dump();
  }
}

}  // namespace
}  // namespace tarvimo
