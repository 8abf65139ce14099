/*
 * Checks the progress file from bytes on disk to the decision to skip an item. Loading gives a
 * fresh state for a missing file, moves a damaged one aside, and throws when the file cannot be
 * read or a stop is requested. Saving replaces the file through a temporary and leaves the
 * previous content in place on failure. The ordered JSON parser serves as the reference: loader,
 * writer and items table must agree with it on content, order and repeated keys. Claiming gives
 * one run at a time the use of a file and returns the resolved path that saves should go to.
 */
#include "tarvimo_sync/progress_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/stop_token.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::string_literals;

// What load_state returns, once dumped, whenever there is no usable file; the tests compare
// against this exact text.
constexpr const char* FRESH = R"({"version": "1.0.1", "items": {}})";

// Brackets nested to the given depth: nested(3) is "[[[]]]". Any object around it adds a level of
// its own, which matters for the tests at the depth limit.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The files in `dir`, by name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(base_name(entry.path()));
  return names;
}

TEST(ProgressFile, SavedOnOneLineInTheGivenOrder) {
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  Json state = Json::object();
  // An older version value is written back as it stands, not raised to "1.0.1". Likewise b1 is
  // added before a2, so a writer that sorted its keys would fail the comparison below.
  state["version"] = "0.9";
  state["items"]["b1"] = {{"sig", "20480:1700000000"},
                          {"ok", true},
                          {"category", "风景"},
                          {"name", "照片 \"1\".jpg"},
                          {"t", 1700000123}};
  state["items"]["a2"] = {{"sig", "1:-1"}, {"ok", false}, {"err", "读图失败:OSError"}};
  state["extra"] = Json::array({1, 2.5, nullptr});
  save_state(path, ProgressState::from_json(state));
  EXPECT_EQ(read_file(path),
            R"({"version": "0.9", "items": {"b1": {"sig": "20480:1700000000", "ok": true, )"
            R"("category": "风景", "name": "照片 \"1\".jpg", "t": 1700000123}, )"
            R"("a2": {"sig": "1:-1", "ok": false, "err": "读图失败:OSError"}}, )"
            R"("extra": [1, 2.5, null]})");
  EXPECT_FALSE(fs::exists(dir / (std::string(STATE_FILE) + ".tmp")));
  EXPECT_EQ(load_state(path).to_json(), state);
}

TEST(ProgressFile, MissingFileGivesFreshState) {
  TempDir dir;
  const ProgressState state = load_state(dir / STATE_FILE);
  EXPECT_EQ(dump_state(state), FRESH);
  EXPECT_FALSE(fs::exists(dir / STATE_FILE)) << "loading never writes";
}

TEST(ProgressFile, DamagedFileIsKeptAsideWithItsBytes) {
  // Besides broken syntax, this covers a byte order mark, invalid UTF-8, text after the end, a top
  // level that is no object, and an "items" that is no object. The object around nested(64) makes
  // 65 levels, one past the limit. The s suffix on the last two literals keeps the bytes after the
  // NUL; without it the first of them would end at the NUL and be a valid state.
  const std::string damaged[] = {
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
      R"({"items": {}, "deep": )" + nested(64) + "}",
      nested(30000),
      "{\"items\": {}}\0garbage"s,
      "{\"items\": {\"a\": {\"sig\": \"1:2\"}\0}}"s,
  };
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  // The time in the name has a resolution of one second, so the optional number at the end tells
  // apart files set aside within the same second.
  const std::regex aside_name(R"(\.tarvimo_sync_state\.json\.broken-\d{8}-\d{6}(-\d+)?)");
  std::set<std::string> kept;
  for (const std::string& text : damaged) {
    write_file(path, text);
    testing::LogCapture log;
    EXPECT_EQ(dump_state(load_state(path)), FRESH) << text.substr(0, 80);
    EXPECT_FALSE(fs::exists(path));
    // Many loads within one second: each finds a name of its own.
    std::set<std::string> names = names_in(dir.path());
    // Also guards the lines below: with one name more than were kept before, erasing the kept ones
    // leaves at least one, so names.begin() can be dereferenced.
    ASSERT_EQ(names.size(), kept.size() + 1);
    for (const auto& name : kept) names.erase(name);
    const std::string aside = *names.begin();
    EXPECT_TRUE(std::regex_match(aside, aside_name)) << aside;
    EXPECT_EQ(read_file(dir / aside), text);
    // One message per damaged file, and it must contain the full path of the copy so that a user
    // can find it.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find((dir / aside).string()), std::string::npos) << log.lines()[0];
    kept.insert(aside);
  }
}

TEST(ProgressFile, SixtyFourLevelsLoadAndAreWrittenBack) {
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  // The outer object is level 1 and nested(63) adds 63 more, which reaches the limit of 64
  // exactly. The damaged list above holds the same text one level deeper.
  const std::string text = R"({"items": {}, "deep": )" + nested(63) + "}";
  write_file(path, text);
  const ProgressState state = load_state(path);
  save_state(path, state);
  EXPECT_EQ(read_file(path), R"({"items": {}, "deep": )" + nested(63) + "}");
}

TEST(ProgressFile, WriterRefusesWhatNoLoadCouldHaveBuilt) {
  Json deep = Json::array();
  // Each pass wraps the value in one more array, giving 201 levels, far past the 64 that the
  // loader accepts. Both the compact and the indented writer must throw instead of producing text
  // that could not be loaded again.
  for (int i = 0; i < 200; ++i) deep = Json::array({std::move(deep)});
  EXPECT_ANY_THROW(dump_compact(deep));
  EXPECT_ANY_THROW(dump_indented(deep));
}

TEST(ProgressFile, AFileThatCannotBeReadIsAnError) {
  TempDir dir;
  // A folder in the file's place makes the read fail with errno 21. That is no damage: load_state
  // must throw, not return a fresh state, and must not move the folder aside.
  fs::create_directory(dir / STATE_FILE);
  try {
    load_state(dir / STATE_FILE);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(std::string(e.what()), "这是一个文件夹，不是文件，无法读取进度文件 " +
                                         path_to_utf8(dir / STATE_FILE) + "（Errno 21）");
  }
  EXPECT_TRUE(fs::is_directory(dir / STATE_FILE));
  // A regular file whose reading fails with an I/O error.
  EXPECT_THROW(load_state("/proc/self/mem"), Error);
}

TEST(ProgressFile, LoadingStopsWhenAskedTo) {
  TempDir dir;
  Json items = Json::object();
  for (int i = 0; i < 10000; ++i) items["id" + std::to_string(i)] = Json{{"ok", true}};
  const std::string text = dump_compact(Json{{"items", items}});
  write_file(dir / STATE_FILE, text);
  StopToken stop;
  // Requested before the load starts, so the outcome does not depend on timing.
  stop.request();
  EXPECT_THROW(load_state(dir / STATE_FILE, &stop), Interrupted);
  // An interrupted load must not be mistaken for a damaged file: the file stays in place with its
  // bytes unchanged.
  EXPECT_EQ(read_file(dir / STATE_FILE), text);
}

TEST(ProgressFile, LoadedStateIsWrittenBackUnchanged) {
  // The cases cover a missing version, "items" between other members, an item that is no object,
  // and numbers at the edges, such as 18446744073709551615, the largest unsigned 64-bit value.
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
    const ProgressState state = load_state(path);
    EXPECT_EQ(state.to_json(), parse_json(text)) << text;
    save_state(path, state);
    EXPECT_EQ(read_file(path), dump_compact(parse_json(text))) << text;
  }
}

// The loader indexes large objects instead of searching them; it must still
// build exactly what the ordered parser builds, repeated keys included.
TEST(ProgressFile, LargeObjectsLoadLikeTheOrderedParser) {
  std::string text = R"({"items": {)";
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 3000 share no factor, so the 3000 steps produce each id once but out of order: id0,
    // id1919, id838 and so on. Each item also repeats "ok", and the second value has to win, which
    // is false for odd i.
    text += "\"id" + std::to_string((i * 7919) % 3000) + "\": {\"sig\": \"" + std::to_string(i) +
            ":1\", \"ok\": true, \"ok\": " + (i % 2 ? "false" : "true") + "}, ";
  }
  // id5 and id2999 already exist, so they take new values but keep their earlier places; "small"
  // is new. The small object repeats a key too, so that objects below the size worth indexing are
  // checked as well.
  text += R"("id5": {"sig": "last"}, "id2999": 1, "small": {"a": 1, "a": 2, "b": 3}}, )";
  text += R"("version": "1.0.1", "version": "2"})";
  TempDir dir;
  write_file(dir / STATE_FILE, text);
  const Json state = load_state(dir / STATE_FILE).to_json();
  const Json expected = parse_json(text);
  // Comparing the dumped text makes the order of members count, not just their values.
  EXPECT_EQ(dump_compact(state), dump_compact(expected));
  // 3000 different ids from the loop plus "small"; the two repeated ids add nothing.
  EXPECT_EQ(state["items"].size(), 3001u);
  EXPECT_EQ(state["items"]["id5"], Json({{"sig", "last"}}));
  EXPECT_EQ(state["version"], "2");
}

// Every file the ordered DOM parser reads as a state loads as that state:
// odd shapes, types and spellings are kept (written back in the one layout),
// a repeated key keeps its first place and its last value at every level.
TEST(ProgressFile, LoaderKeepsWhatTheOrderedParserBuilds) {
  // The last value of a repeated key decides. A file whose "items" is first 5 and then an object
  // is therefore accepted, while the refused list below has the reverse order, an object and then
  // 5.
  const std::string accepted[] = {
      // Items as this program writes them, and the same spelled loosely.
      R"({"version": "1.0.1", "items": {"a": {"sig": "1:2", "ok": true, "category": "人像", )"
      R"("name": "a.jpg", "t": 1700000000}, "b": {"sig": "3:-4", "ok": false, "err": "缩略图过大"}}, )"
      R"("account": "alice@https://h"})",
      "{ \"items\" :\n{\"a\":{\"sig\":\"1:2\",\"ok\":true,\"category\":\"\\u98ce\\u666f\",\"name\":"
      "\"\\/x\\\"y\\\\z\\u0001\\u00e9\",\"t\":-7}}\t}\r\n",
      // Shapes the skip rule never takes as synced.
      R"({"items": {"a": {"ok": true, "sig": "1:2"}, "b": {"sig": "1:2", "ok": true, "extra": 1}, )"
      R"("c": {"sig": "1:2", "ok": true, "category": "其他", "name": "n", "t": 1}, )"
      R"("d": {"sig": "1:2", "ok": true, "category": "人像", "name": "n", "t": 1.5}, )"
      R"("e": {"sig": 12, "ok": "true", "category": null, "name": [], "t": {}}, )"
      R"("f": {}, "g": [], "h": "text", "i": 5, "j": null, "k": false, "": {"sig": ""}}})",
      R"({"items": {"a": {"sig": "1:2", "ok": true, "category": "人像", "name": "n", )"
      R"("t": 18446744073709551615}, "b": {"sig": "1:2", "ok": false, "err": 3}, )"
      R"("c": {"sig": "1:2", "ok": false}, "d": {"sig": "1:2", "ok": false, "err": "x", "t": 1}}})",
      // Numbers: big, negative, fractions, exponents, minus zero.
      R"({"items": {"a": {"sig": "1:2", "ok": true, "category": "人像", "name": "n", )"
      R"("t": 123456789012345678901234567890}, "b": {"n": [-0, -0.0, 1E2, 1e-7, 0.1, )"
      R"(-9223372036854775808, 9223372036854775808, 1.7976931348623157e308]}}})",
      // Repeated keys: item ids, members of an item, "items" itself.
      R"({"items": {"a": {"sig": "1"}, "b": 2, "a": {"sig": "1:2", "ok": true, "category": "人像", )"
      R"("name": "n", "t": 1}}})",
      R"({"items": {"a": {"sig": "1:2", "ok": true, "category": "人像", "name": "n", "t": 1, )"
      R"("sig": "5:6"}, "b": {"sig": "1:2", "ok": false, "err": "x", "ok": true}}})",
      R"({"items": {"a": 1}, "version": "1", "items": {"b": {"sig": "1:2", "ok": true}}})",
      R"({"items": 5, "version": "1", "items": {"b": 2}})",
      R"({"items": {"a": 1}, "items": {}})",
      R"({"x": {"y": {"y": 1, "y": [2]}}, "items": {"a": {"b": {"c": 1, "c": 2}, "d": 3}}})",
      // Nesting inside an item up to the limit of 64 levels, the file's own two included.
      R"({"items": {"a": {"sig": "1:2", "deep": )" + nested(61) + "}}}",
      // Without "items", or with other members only.
      R"({})",
      R"({"version": "1.0.1", "other": [1, {"a": null}]})",
  };
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  for (const std::string& text : accepted) {
    write_file(path, text);
    testing::LogCapture log;
    const std::string loaded = dump_state(load_state(path));
    EXPECT_EQ(loaded, dump_compact(parse_json(text))) << text;
    // A silent log shows that the text was loaded as a state and not set aside as damaged.
    EXPECT_TRUE(log.lines().empty()) << text;
    EXPECT_EQ(read_file(path), text) << "loading never writes";
  }
}

// What the ordered DOM parser refuses, or builds into no state, is damaged.
TEST(ProgressFile, LoaderRefusesWhatTheOrderedParserRefuses) {
  // Among these are numbers too large for a double (1e400), a leading zero, a lone surrogate, a
  // raw tab inside a string and a second document after the first. The last case opens 100000
  // objects, so the depth limit has to stop the loader before recursion could exhaust the stack.
  const std::string refused[] = {
      R"({"items": {}, "items": 5})",
      R"({"items": {"a": {"sig": "1:2", "t": 1e400}}})",
      R"({"items": {"a": {"sig": "1:2", "t": -1e400}}})",
      R"({"items": {"a": {"sig": "1:2", "ok": tru}}})",
      R"({"items": {"a": {"sig": "1:2", "ok": true, "category": "人像", "name": "n", "t": 1},)",
      R"({"items": {"a": {"sig": "1:2", "ok": true, "category": "人像", "na)",
      R"({"items": {"a": {"sig": "1:2"}}})"
      "\n{}",
      R"({"items": {"a": {"sig": "1:2", "x": 01}}})",
      R"({"items": {"a": {"sig": "\ud800"}}})",
      R"({"items": {"a": {"sig": "tab	inside"}}})",
      R"({"items": {'a': 1}})",
      R"({"items": {"a": )" + std::string(100000, '{'),
  };
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  for (const std::string& text : refused) {
    write_file(path, text);
    testing::LogCapture log;
    EXPECT_EQ(dump_state(load_state(path)), FRESH) << text.substr(0, 100);
    EXPECT_FALSE(fs::exists(path)) << text.substr(0, 100);
    // Exactly one message shows that the fresh state came from setting the file aside.
    EXPECT_EQ(log.lines().size(), 1u);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  }
}

TEST(ProgressFile, SaveNeverWritesThroughAPlantedLink) {
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  write_file(dir / "victim", "victim");
  // The link sits at the progress file's name plus ".tmp". A save that opened this name for
  // writing would follow the link and overwrite "victim".
  fs::create_symlink(dir / "victim", dir / (std::string(STATE_FILE) + ".tmp"));
  // Much longer than the new state, so any old bytes left behind by a save would show in the
  // comparison.
  write_file(path, std::string(5000, 'o'));
  // "none.json" does not exist, so this is simply a way to get a fresh state to save.
  save_state(path, load_state(dir / "none.json"));
  EXPECT_EQ(read_file(path), FRESH);
  EXPECT_EQ(read_file(dir / "victim"), "victim");
  // The link is neither followed nor removed, and the list of names below shows that the save left
  // no temporary of its own.
  EXPECT_TRUE(fs::is_symlink(dir / (std::string(STATE_FILE) + ".tmp")));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{STATE_FILE, std::string(STATE_FILE) + ".tmp", "victim"}));
}

TEST(ProgressFile, FailedSaveThrowsAndKeepsThePreviousFile) {
  TempDir dir;
  const ProgressState state =
      ProgressState::from_json(Json{{"version", "1.0.1"}, {"items", {{"a", {{"ok", true}}}}}});

  // Folder missing: it is never created.
  try {
    save_state(dir / "absent" / STATE_FILE, state);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(std::string(e.what()), "文件或文件夹不存在，无法写入进度文件 " +
                                         path_to_utf8(dir / "absent" / STATE_FILE) + "（Errno 2）");
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // The rename fails: the progress file's place is taken by a folder. No
  // temporary file stays behind.
  const fs::path blocked = dir / "blocked.json";
  // The write also creates the folder "blocked.json" around the file. A regular file cannot be
  // renamed onto a folder, so the save fails at its last step, after the temporary has been
  // written.
  write_file(blocked / "inside", "");
  try {
    save_state(blocked, state);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    // The message names the progress file, not the temporary that failed to replace it.
    const std::string message = e.what();
    // The search ends before the number, so the test does not depend on which errno the system
    // reports for the failed rename.
    EXPECT_NE(message.find("，无法写入进度文件 " + path_to_utf8(blocked) + "（Errno "),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
  }
  EXPECT_EQ(read_file(blocked / "inside"), "");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blocked.json"});
}

TEST(ProgressFileClaim, OneRunPerFile) {
  TempDir dir;
  const fs::path path = dir / STATE_FILE;
  {
    // The claim lasts as long as this object. The second attempt comes from the same process and
    // must still be refused, so the lock has to tell claims apart, not just processes.
    ClaimedProgressFile first = claim_progress_file(path);
    EXPECT_EQ(first.path, path);
    try {
      claim_progress_file(path);
      ADD_FAILURE() << "claimed twice";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "另一个同步任务正在使用进度文件 " + path.string() + "，请等它结束后再试");
    }
  }
  // Works again because the first claim ended with the block above.
  EXPECT_NO_THROW(claim_progress_file(path));
  // The lock file stays; the probe of the folder leaves nothing.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{std::string(STATE_FILE) + ".lock"});
}

TEST(ProgressFileClaim, ALinkIsResolvedSoThatSavesReplaceItsTarget) {
  TempDir dir;
  write_file(dir / "real" / "state.json", FRESH);
  fs::create_symlink(dir / "real" / "state.json", dir / "link.json");
  const ClaimedProgressFile claimed = claim_progress_file(dir / "link.json");
  // Saves replace the file by a rename, and a rename onto the link would turn the link itself into
  // a regular file and leave its target old. Callers must therefore save to the returned path and
  // not to the one they passed in.
  EXPECT_EQ(claimed.path, fs::canonical(dir / "real" / "state.json"));
  save_state(claimed.path, ProgressState::from_json(Json{{"items", Json::object()}}));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  // The state was built without a version, and saving adds none.
  EXPECT_EQ(read_file(dir / "real" / "state.json"), R"({"items": {}})");
}

TEST(ProgressFileClaim, WhatIsNotAFileOrAFolderThatTakesNoFileIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "folder.json");
  for (const fs::path& path : {dir / "folder.json", fs::path("/dev/null")}) {
    try {
      claim_progress_file(path);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("不是普通文件"), std::string::npos) << e.what();
    }
  }
  // No lock file appears beside a refused path, here or next to folder.json below.
  EXPECT_FALSE(fs::exists("/dev/null.lock"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder.json"});
  write_file(dir / "file", "");
  // Two ways for the folder to be unusable: it does not exist, or its place is taken by a regular
  // file.
  EXPECT_THROW(claim_progress_file(dir / "absent" / STATE_FILE), Error);
  EXPECT_THROW(claim_progress_file(dir / "file" / STATE_FILE), Error);
}

// The items table against the ordered object it stands for: the same
// items in the same order after many adds and replacements of every shape.
TEST(ProgressItemsTable, BehavesLikeTheOrderedObject) {
  // A mix of full items, items with few members and values that are no objects at all, so that the
  // table has to keep both regular and odd shapes and swap one for another under the same id.
  const Json shapes[] = {
      Json{{"sig", "1:2"}, {"ok", true}, {"category", "夜景"}, {"name", "a \"b\".jpg"}, {"t", 5}},
      Json{{"sig", "1:2"}, {"ok", false}, {"err", "读图失败:OSError"}},
      Json{{"sig", "1:2"}, {"ok", true}, {"category", "其他"}, {"name", "n"}, {"t", 5}},
      Json{{"sig", "1:2"}, {"ok", true}},
      Json::array({1, "x"}),
      Json(""),
      Json::object(),
  };
  ProgressItems table;
  Json expected = Json::object();
  for (int i = 0; i < 5000; ++i) {
    // 3001 shares no factor with 7919, so the first 3001 steps add each id once and the other 1999
    // replace. As 3001 leaves 5 when divided by the 7 shapes, a replacement always has a different
    // shape: id0 gets shape 0 at step 0 and shape 5, the empty string, at step 3001.
    const std::string id = "id" + std::to_string((i * 7919) % 3001);
    const Json& item = shapes[i % std::size(shapes)];
    table.set(id, item);
    expected[id] = item;
  }
  EXPECT_EQ(table.size(), expected.size());
  EXPECT_EQ(table.to_json(), expected);
  std::string written;
  table.append_compact(written);
  // Replaced items must keep their first place, since the text is compared including its order.
  EXPECT_EQ(written, dump_compact(expected));
  for (const auto& [id, item] : expected.items()) {
    std::string category;
    const bool synced = table.is_synced(id, "1:2", &category);
    // The object check has to come first, because value() throws on arrays and strings. The sig
    // needs no check here: each shape with a true "ok" has "1:2".
    EXPECT_EQ(synced, item.is_object() && item.value("ok", false) == true) << id;
    if (synced) {
      // A synced item without a category reports "纪实", while one that is present is returned as
      // stored, "其他" included.
      EXPECT_EQ(category, item.value("category", "纪实")) << id;
    }
    EXPECT_FALSE(table.is_synced(id, "1:3")) << id;
  }
  EXPECT_FALSE(table.is_synced("absent", "1:2"));
  EXPECT_TRUE(table.item("absent").is_null());
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.contains("id0"));
}

TEST(SkipRule, SkipsOnlySyncedUnchangedItemsWithoutForce) {
  // "synced" and "written" are the two that can be skipped; they differ in how many members they
  // have, which must not matter. The others each break the rule in one way, by a wrong type, a
  // missing member or an item that is no object.
  const ProgressItems items = ProgressItems::from_json(parse_json(R"({
    "synced": {"sig": "10:5", "ok": true, "category": "风景"},
    "written": {"sig": "10:5", "ok": true, "category": "风景", "name": "a.jpg", "t": 1},
    "written_failed": {"sig": "10:5", "ok": false, "err": "缩略图过大"},
    "failed": {"sig": "10:5", "ok": false, "err": "缩略图过大"},
    "no_ok": {"sig": "10:5"},
    "ok_one": {"sig": "10:5", "ok": 1},
    "ok_text": {"sig": "10:5", "ok": "true"},
    "sig_number": {"sig": 10, "ok": true},
    "no_sig": {"ok": true},
    "empty": {},
    "text": "10:5",
    "list": ["10:5", true]
  })"));
  // Types are compared strictly: "ok" as 1 or "true" does not count as true, and the number 10
  // does not match the sig "10". Force turns off skipping even for items that otherwise match.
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
      {"written", "10:5", false, true},  {"written", "10:6", false, false},
      {"written", "10:5", true, false},  {"written_failed", "10:5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_skip(items, c.local_id, c.sig, c.force), c.skip)
        << c.local_id << " " << c.sig << " force=" << c.force;
  }
}

}  // namespace
}  // namespace tarvimo
