/*
 * These tests keep upload progress in two places, a JSON progress file and an append-only journal
 * beside it, and check that together they give back the items written. A ProgressJournal queues
 * items as lines and puts them on disk, and replaying applies those lines in order to a
 * ProgressState loaded from the file. To fold the journal into the file, it is first retired under
 * a second name, then the file is saved, then the retired journal is removed, while new lines go
 * to a fresh journal. Replay therefore has to run file, retired journal, current journal. The
 * later tests claim the file before loading it and put damaged, oversized or linked files in its
 * way.
 */
#include "tarvimo_sync/progress_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/stored_value.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::string_literals;

// Members keep the order given here when dumped, and several tests compare dumped text exactly, so
// reordering them breaks those comparisons.
Json ok_item(const std::string& sig) { return {{"sig", sig}, {"ok", true}, {"category", "风景"}}; }

// Builds a journal line independently of ProgressJournal. The writer's output is compared with it
// byte for byte, so spacing, member order and the closing newline all matter.
std::string line(const std::string& id, const Json& item) {
  return dump_compact(Json{{"id", id}, {"item", item}}) + "\n";
}

TEST(ProgressJournal, ReplayAppliesLinesInOrderAndCutsATornLastLine) {
  TempDir dir;
  const fs::path journal = dir / "state.json.journal";
  // "b" is written before "a" on purpose: "a" is already in the state, so only its value may
  // change, while "b" is new and goes to the end.
  const std::string good = line("b", ok_item("1:1")) + line("a", ok_item("2:2"));
  // The last line stops inside a string and has no newline, as when a process dies in the middle
  // of a write.
  write_file(journal, good + R"({"id": "c", "item": {"sig": "3)");
  ProgressState state = ProgressState::from_json(
      parse_json(R"({"version": "0.9", "items": {"a": {"sig": "0:0", "ok": false}}})"));

  const Replayed replayed = replay_journal(journal, state);
  EXPECT_EQ(replayed.lines, 2u);
  // The byte count covers only the complete lines, so it equals the journal's size once the torn
  // tail is gone.
  EXPECT_EQ(replayed.bytes, good.size());
  // "a" keeps its place with its new item; "b" comes after it.
  EXPECT_EQ(dump_state(state),
            R"({"version": "0.9", "items": {"a": {"sig": "2:2", "ok": true, "category": "风景"}, )"
            R"("b": {"sig": "1:1", "ok": true, "category": "风景"}}})");
  EXPECT_EQ(read_file(journal), good) << "the torn line is cut off";

  // A line written after the replay starts on a line of its own.
  ProgressJournal writer(journal);
  // Had the torn bytes stayed, this line would be joined to them into one unreadable line, and the
  // second replay would count 2 lines instead of 3.
  writer.add("c", ok_item("3:3"));
  writer.sync();
  ProgressState again;
  EXPECT_EQ(replay_journal(journal, again).lines, 3u);
  EXPECT_EQ(again.items.item("c"), ok_item("3:3"));
}

TEST(ProgressJournal, DamagedLinesArePassedOver) {
  TempDir dir;
  const fs::path journal = dir / "j";
  // Seven lines, of which only the first and last are usable. Between them stand text that is no
  // JSON, an id that is a number, an item that is an array, an array nested 100 deep, and an empty
  // line. A bad line must not stop the replay, or "b" would be lost.
  write_file(journal, line("a", ok_item("1:1")) + "not json\n" + R"({"id": 5, "item": {}})" + "\n" +
                          R"({"id": "x", "item": [1]})" + "\n" + R"({"id": "y", "item": )" +
                          std::string(100, '[') + std::string(100, ']') + "}\n" + "\n" +
                          line("b", ok_item("2:2")));
  ProgressState state;
  EXPECT_EQ(replay_journal(journal, state).lines, 2u);
  EXPECT_EQ(dump_compact(state.items.to_json()),
            dump_compact(Json{{"a", ok_item("1:1")}, {"b", ok_item("2:2")}}));
}

TEST(ProgressJournal, AJournalWithoutItsFileAndAFileWithoutItsJournal) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  const fs::path journal = journal_path(file);
  EXPECT_EQ(journal, dir / "state.json.journal");

  write_file(journal, line("a", ok_item("1:1")));
  // The progress file does not exist yet, so loading gives an empty state with the current
  // version, and the item can only come from the journal.
  ProgressState state = load_state(file);
  EXPECT_EQ(replay_journal(journal, state).lines, 1u);
  EXPECT_EQ(
      dump_state(state),
      R"({"version": "1.0.1", "items": {"a": {"sig": "1:1", "ok": true, "category": "风景"}}})");

  // With the journal gone before the save, whatever is loaded next has to come from the file
  // alone.
  fs::remove(journal);
  save_state(file, state);
  ProgressState loaded = load_state(file);
  EXPECT_EQ(replay_journal(journal, loaded).lines, 0u);
  EXPECT_EQ(dump_state(loaded), dump_state(state));
  EXPECT_FALSE(fs::exists(journal)) << "replaying never creates a journal";
}

TEST(ProgressJournal, WriterQueuesWritesSyncsAndIsRemoved) {
  TempDir dir;
  const fs::path journal = dir / "j";
  ProgressJournal writer(journal);
  writer.add("a", ok_item("1:1"));
  EXPECT_FALSE(fs::exists(journal)) << "add only queues";
  writer.write();
  writer.add("b", Json{{"sig", "2:2"}, {"ok", false}, {"err", "登录态失效"}});
  writer.add("a", ok_item("3:3"));
  // "b" and the second "a" were only queued, with no write() in between, so sync() must also write
  // what is still waiting.
  writer.sync();
  const std::string expected =
      line("a", ok_item("1:1")) +
      line("b", Json{{"sig", "2:2"}, {"ok", false}, {"err", "登录态失效"}}) +
      line("a", ok_item("3:3"));
  // Both lines for "a" stay in the journal. Repeated ids are not merged on writing; the later line
  // wins on replay.
  EXPECT_EQ(read_file(journal), expected);
  EXPECT_EQ(writer.lines(), 3u);
  EXPECT_EQ(writer.bytes(), expected.size());

  writer.remove();
  EXPECT_FALSE(fs::exists(journal));
  // Removing resets the count but leaves the writer usable: the next sync creates a new journal
  // holding only "c".
  EXPECT_EQ(writer.lines(), 0u);
  writer.add("c", ok_item("4:4"));
  writer.sync();
  EXPECT_EQ(read_file(journal), line("c", ok_item("4:4")));
  writer.remove();
  writer.remove();  // nothing there is fine
}

// The steps of a rewrite off the run's thread, and a crash after each: the
// file and the journals on disk always replay to every item written.
TEST(ProgressJournal, EveryStepOfARewriteReplaysToEveryItem) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  save_state(file, ProgressState::from_json(parse_json(
                       R"({"version": "1.0.1", "items": {"a": {"sig": "0:0", "ok": false}}})")));
  ProgressJournal writer(journal_path(file));
  // Stands for a fresh start after a crash: it reads only what is on disk and uses nothing the
  // writer holds in memory.
  const auto replayed = [&] {
    ProgressState state = load_state(file);
    replay_journals(file, state);
    return dump_state(state);
  };
  writer.add("a", ok_item("1:1"));
  writer.add("b", ok_item("2:2"));
  writer.add("a", ok_item("3:3"));
  writer.sync();
  // This state is the snapshot that is saved further down. It must be taken before the journal is
  // retired and stay unchanged until then.
  ProgressState state = load_state(file);
  replay_journals(file, state);
  const std::string folded = dump_state(state);
  EXPECT_EQ(
      folded,
      R"({"version": "1.0.1", "items": {"a": {"sig": "3:3", "ok": true, "category": "风景"}, )"
      R"("b": {"sig": "2:2", "ok": true, "category": "风景"}}})");

  ASSERT_TRUE(writer.retire());
  EXPECT_FALSE(fs::exists(journal_path(file)));
  EXPECT_TRUE(fs::exists(retired_journal_path(file)));
  EXPECT_EQ(writer.lines(), 0u);
  EXPECT_EQ(replayed(), folded) << "retired, the file not yet rewritten";

  // Lines written during the rewrite go to a new journal, replayed last.
  writer.add("c", ok_item("4:4"));
  writer.add("a", ok_item("5:5"));
  writer.sync();
  EXPECT_EQ(writer.lines(), 2u);
  // A separate copy takes the newer items, so that `state` still holds only what the retired
  // journal covered when it is saved.
  ProgressState expected = ProgressState::from_json(state.to_json());
  expected.items.set("c", ok_item("4:4"));
  expected.items.set("a", ok_item("5:5"));
  // For "a" the file says 0:0, the retired journal 1:1 then 3:3, and the new journal 5:5.
  // Replaying the new journal before the retired one would end at 3:3 and lose the newest result.
  EXPECT_EQ(replayed(), dump_state(expected));

  save_state(file, state);  // the copy taken when the journal was retired
  // The file now holds 3:3 for "a", and the retired lines are applied to it a second time. That
  // does no harm, because each line sets a whole item and the new journal still comes last with
  // 5:5.
  EXPECT_EQ(replayed(), dump_state(expected)) << "rewritten, retired journal still there";
  EXPECT_FALSE(writer.retire()) << "one retired journal at a time";
  writer.remove_retired();
  EXPECT_FALSE(fs::exists(retired_journal_path(file)));
  EXPECT_EQ(replayed(), dump_state(expected)) << "the retired journal dropped";

  // The next retirement once nothing new was written leaves no file.
  writer.remove();
  // True means that no retired journal stands in the way, not that a file was renamed: there was
  // no current journal to retire.
  EXPECT_TRUE(writer.retire());
  EXPECT_FALSE(fs::exists(retired_journal_path(file)));
}

TEST(ProgressJournal, RemoveDropsBothJournals) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  // Written by hand, so the writer below meets a retired journal that it did not make itself.
  write_file(retired_journal_path(file), line("a", ok_item("1:1")));
  ProgressJournal writer(journal_path(file));
  writer.add("b", ok_item("2:2"));
  writer.sync();
  EXPECT_FALSE(writer.retire()) << "a retired journal left by a crash stays";
  EXPECT_TRUE(fs::exists(journal_path(file)));
  ProgressState state;
  const Replayed replayed = replay_journals(file, state);
  EXPECT_EQ(replayed.lines, 2u);
  // Both lines have the same length, since their ids and sigs do, so the total over the two
  // journals is twice one line.
  EXPECT_EQ(replayed.bytes, 2 * line("a", ok_item("1:1")).size());
  EXPECT_EQ(state.items.to_json().begin().key(), "a") << "the retired journal comes first";
  writer.remove();
  EXPECT_FALSE(fs::exists(journal_path(file)));
  EXPECT_FALSE(fs::exists(retired_journal_path(file)));
}

TEST(ProgressJournal, FoldedOnlyOnceItOutgrowsTheFileAndTheFloor) {
  struct Case {
    size_t lines, bytes, file_items;
    bool due;
  } cases[] = {
      {100, JOURNAL_FLOOR_BYTES + 1, 99, true},
      {100, JOURNAL_FLOOR_BYTES + 1, 100, false},  // not yet the file's size
      {100, JOURNAL_FLOOR_BYTES, 0, false},        // under the floor
      {200000, 40000000, 150000, true},
  };
  // Both conditions must hold, and both are strict. 100 lines against 99 items is due, but against
  // 100 it is not; with no items in the file at all, a journal of exactly JOURNAL_FLOOR_BYTES is
  // still left alone.
  for (const Case& c : cases) {
    EXPECT_EQ(journal_outgrew_file(c.lines, c.bytes, c.file_items), c.due)
        << c.lines << " lines, " << c.bytes << " bytes, " << c.file_items << " items";
  }
}

TEST(ProgressJournal, AFailedWriteIsReportedBySync) {
  TempDir dir;
  // A link planted at the journal's name is never written through.
  write_file(dir / "elsewhere", "kept");
  fs::create_symlink(dir / "elsewhere", dir / "j");
  ProgressJournal writer(dir / "j");
  writer.add("a", ok_item("1:1"));
  writer.write();  // never throws on an upload thread
  // write() gave no sign of the failure, so sync() is where the caller learns that the item is not
  // on disk.
  EXPECT_THROW(writer.sync(), Error);
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
}

// nested(3) gives "[[[]]]", so the argument is the exact depth of the array.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// zeros(3) gives "[0, 0, 0]". The space after each comma matches the dumped form, because one row
// compares this text with a dumped state. The count must be at least 1, as the first zero is
// always written.
std::string zeros(size_t count) {
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ", 0";
  return text + "]";
}

// What a run finds after its claim: the progress file and its journals.
ProgressState load_claimed(const fs::path& file) {
  // The claim object lives until the return, so loading and replaying both happen while the file
  // is claimed. They use the path the claim gives back, not the one passed in.
  const ClaimedProgressFile claimed = claim_progress_file(file);
  ProgressState state = load_state(claimed.path);
  replay_journals(claimed.path, state);
  return state;
}

// Stored files that no run of ours writes, each beside one valid item in
// the file and one in the journal: loading keeps everything valid, and
// leaves out, sets aside or counts the rest as its row says.
TEST(HostileStoredFiles, EachLoadsWithNothingValidLost) {
  const std::string kept_item =
      R"("k": {"sig": "1:2", "ok": true, "category": "人像", "name": "n", "t": 1})";
  const std::string kept_line = line("j", ok_item("3:4"));
  // "k" comes from the file and "j" from the journal, so "j" stands last.
  const std::string kept_items =
      "{" + kept_item + R"(, "j": {"sig": "3:4", "ok": true, "category": "风景"}})";
  // Both arguments are spliced in after existing members, so each must be empty or begin with a
  // comma.
  const auto file_with = [&](const std::string& members, const std::string& items) {
    return R"({"version": "1.0.1", "items": {)" + kept_item + items + "}" + members + "}";
  };
  std::string many_members;
  for (int i = 0; i < 100000; ++i)
    many_members += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
  std::string many_small_members;  // small texts, together past a few kilobytes
  for (int i = 0; i < 60; ++i)
    many_small_members += ", \"x" + std::to_string(i) + "\": \"" + std::string(200, 'x') + "\"";
  // False where the platform makes no symbolic links (MinGW under Wine).
  const auto link_at = [](const std::string& tail) {
    return [tail](const fs::path& file) {
      write_file(file.parent_path() / "target", R"({"id": "evil", "item": {}})"
                                                "\n");
      // With an error code the call reports failure instead of throwing, so a platform without
      // links skips the row. The tail is added to a temporary copy of the path, leaving `file` as
      // it was.
      std::error_code error;
      fs::create_symlink(file.parent_path() / "target", fs::path(file) += tail, error);
      return !error;
    };
  };
  struct Case {
    const char* what;
    std::string file;                            // the progress file
    std::string journal;                         // appended after the valid journal line
    std::function<bool(const fs::path&)> plant;  // false: the platform cannot
    std::string items;   // the items loaded, compact; the valid ones when empty
    std::string top;     // the top-level members after "items" when loaded; "" none
    std::string logged;  // a part of the one log line; "" when silent
  };
  // The object around a value counts as a level: an array of kMaxItemDepth levels inside {"deep":
  // ...} is one too deep. The rows with a NUL use std::string literals, since a plain C string
  // would end at the NUL and test nothing.
  const Case cases[] = {
      {"a journal line one level too deep for the file", file_with("", ""),
       line("d", Json::parse(R"({"deep": )" + nested(kMaxItemDepth) + "}")), nullptr, "", "",
       "1 行记录异常"},
      {"many top-level members", file_with(many_members, ""), "", nullptr, "", many_members, ""},
      {"an item holding a huge array",
       file_with("", R"(, "big": {"sig": "1:1", "a": )" + zeros(2000000) + "}"), "", nullptr, "",
       "", "1 条记录异常"},
      {"an item that is a huge array", file_with("", R"(, "big": )" + zeros(2000000)), "", nullptr,
       "", "", "1 条记录异常"},
      {"a top-level member that is a huge array (kept)",
       file_with(R"(, "big": )" + zeros(200000), ""), "", nullptr, "",
       R"(, "big": )" + zeros(200000), ""},
      {"a journal line holding a huge array", file_with("", ""),
       R"({"id": "big", "item": {"a": )" + zeros(2000000) + "}}\n", nullptr, "", "",
       "1 行记录异常"},
      {"a text longer than any path",
       file_with("", R"(, "long": {"sig": "1:1", "ok": true, "category": "人像", "name": ")" +
                         std::string(5000, 'n') + R"(", "t": 1})"),
       "", nullptr, "", "", "1 条记录异常"},
      {"an id longer than any path",
       file_with("", ", \"" + std::string(5000, 'i') + R"(": {"sig": "1:1"})"), "", nullptr, "", "",
       "1 条记录异常"},
      {"an item of many small members",
       file_with("", R"(, "wide": {"sig": "1:1")" + many_small_members + "}"), "", nullptr, "", "",
       "1 条记录异常"},
      {"an item nested past the file's limit",
       file_with("", R"(, "deep": )" + nested(kMaxItemDepth + 1)), "", nullptr, "", "",
       "1 条记录异常"},
      {"a NUL in a journal line", file_with("", ""), "{\"id\": \"z\", \"item\": {}}\0x\n"s, nullptr,
       "", "", "1 行记录异常"},
      {"a NUL after the progress file", file_with("", "") + "\0garbage"s, "", nullptr,
       R"({"j": {"sig": "3:4", "ok": true, "category": "风景"}})", "", "进度文件已损坏"},
      {"a linked journal", file_with("", ""), "", link_at(".journal.old"), "", "", "不是普通文件"},
      {"a linked lock", file_with("", ""), "", link_at(".lock"), "", "", "不是普通文件"},
      {"a linked id cache", file_with("", ""), "", link_at(".ids"), "", "", "不是普通文件"},
      {"a linked account file", file_with("", ""), "", link_at(".account-0123456789ab"), "", "",
       "不是普通文件"},
      {"a folder at a temporary's name", file_with("", ""), "",
       [](const fs::path& file) { return fs::create_directory(fs::path(file) += ".Ab3dEf9h.tmp"); },
       "", "", "不是普通文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir / "p.json";
    write_file(file, c.file);
    write_file(journal_path(file), kept_line + c.journal);
    if (c.plant && !c.plant(file)) {
      std::cout << "not planted here: " << c.what << "\n";
      continue;
    }
    // Capturing starts after the files are planted, so only lines logged by claiming, loading and
    // replaying are counted.
    testing::LogCapture log;
    const ProgressState state = load_claimed(file);
    std::string items;
    state.items.append_compact(items);
    EXPECT_EQ(items, c.items.empty() ? kept_items : c.items);
    if (c.items.empty()) {
      const std::string loaded = dump_state(state);
      // The valid items are flat, so the first "}}" closes the last item and the items object
      // together. What follows must be exactly the row's top-level members and the final brace;
      // with no such members, just "}".
      EXPECT_EQ(loaded.substr(loaded.find("}}") + 2), c.top + "}");
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.text();
    } else {
      // An assertion that stops the test here keeps the next line from indexing an empty list.
      ASSERT_EQ(log.lines().size(), 1u) << log.text();
      EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
    }
    if (c.plant) {
      // Only the rows that plant a link create a target; the row with a folder has none to check.
      if (fs::exists(dir / "target")) {
        EXPECT_EQ(read_file(dir / "target"), R"({"id": "evil", "item": {}})"
                                             "\n")
            << "never followed";
      }
      size_t aside = 0;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        aside += base_name(entry.path()).find(".broken-") != std::string::npos;
      }
      // Exactly one entry is renamed aside: the planted one. The valid file and journal must not
      // be moved along with it.
      EXPECT_EQ(aside, 1u);
    }
  }
}

TEST(HostileStoredFiles, TheLargestItemsAJournalTakesAreSavedAndLoadedAgain) {
  TempDir dir;
  const fs::path file = dir / "p.json";
  // The object is the first level and the array adds kMaxItemDepth - 1, so the item is exactly as
  // deep as allowed.
  const Json deepest = Json::parse(R"({"deep": )" + nested(kMaxItemDepth - 1) + "}");
  // The longest error text a run stores, of characters that are escaped six-fold.
  const Json longest = {{"sig", "1:2"}, {"ok", false}, {"err", std::string(4000, '\x01')}};
  write_file(journal_path(file), line("d", deepest) + line("l", longest));
  ProgressState state = load_state(file);
  // Both lines must be taken here, or the save and reload below would prove nothing about them.
  ASSERT_EQ(replay_journals(file, state).lines, 2u);
  save_state(file, state);
  testing::LogCapture log;
  const ProgressState again = load_state(file);
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(again.items.item("d"), deepest);
  EXPECT_EQ(again.items.item("l"), longest);
}

TEST(HostileStoredFiles, LeftoverTemporariesGoAndOthersStay) {
  TempDir dir;
  const fs::path file = dir / "p.json";
  // A leftover is the progress file's name, optionally .ids or .account- with twelve hex digits,
  // then eight letters or digits and .tmp.
  const std::string ours[] = {"p.json.Ab3dEf9h.tmp", "p.json.ids.0000aaaa.tmp",
                              "p.json.account-0123456789ab.zzzzZZZZ.tmp"};
  // Each name misses that pattern in one way: no random part, seven characters instead of eight,
  // an unknown middle part, another progress file, or an account part that is not twelve hex
  // digits.
  const std::string others[] = {"p.json.tmp", "p.json.Ab3dEf9.tmp", "p.json.notours.x.tmp",
                                "q.json.Ab3dEf9h.tmp", "p.json.account-xyz.Ab3dEf9h.tmp"};
  for (const auto& name : ours) write_file(dir / name, "left by a crash");
  for (const auto& name : others) write_file(dir / name, "someone else's");
  // The name fits a leftover, but it is a link. It must be gone from that name afterwards without
  // its target being touched.
  fs::create_symlink(dir / "target", dir / "p.json.Zz9Zz9Zz.tmp");
  write_file(dir / "target", "kept");

  // Claiming alone does the clearing, with nothing loaded. The claim ends with its block, before
  // the folder is checked.
  testing::LogCapture log;
  { const ClaimedProgressFile claimed = claim_progress_file(file); }
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_EQ(read_file(dir / name), "someone else's") << name;
  EXPECT_FALSE(fs::is_symlink(dir / "p.json.Zz9Zz9Zz.tmp"));
  EXPECT_EQ(read_file(dir / "target"), "kept");
  // The three real leftovers go silently; the single log line is about the link.
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.lines()[0].find("p.json.Zz9Zz9Zz.tmp"), std::string::npos);
}

}  // namespace
}  // namespace tarvimo
