#include "tarvimo_sync/progress_journal.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/progress_file.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Json ok_item(const std::string& sig) { return {{"sig", sig}, {"ok", true}, {"category", "风景"}}; }

std::string line(const std::string& id, const Json& item) {
  return dump_compact(Json{{"id", id}, {"item", item}}) + "\n";
}

TEST(ProgressJournal, ReplayAppliesLinesInOrderAndCutsATornLastLine) {
  TempDir dir;
  const fs::path journal = dir / "state.json.journal";
  const std::string good = line("b", ok_item("1:1")) + line("a", ok_item("2:2"));
  write_file(journal, good + R"({"id": "c", "item": {"sig": "3)");
  ProgressState state = ProgressState::from_json(
      parse_json(R"({"version": "0.9", "items": {"a": {"sig": "0:0", "ok": false}}})"));

  const Replayed replayed = replay_journal(journal, state);
  EXPECT_EQ(replayed.lines, 2u);
  EXPECT_EQ(replayed.bytes, good.size());
  // "a" keeps its place with its new item; "b" comes after it.
  EXPECT_EQ(dump_state(state),
            R"({"version": "0.9", "items": {"a": {"sig": "2:2", "ok": true, "category": "风景"}, )"
            R"("b": {"sig": "1:1", "ok": true, "category": "风景"}}})");
  EXPECT_EQ(read_file(journal), good) << "the torn line is cut off";

  // A line written after the replay starts on a line of its own.
  ProgressJournal writer(journal);
  writer.add("c", ok_item("3:3"));
  writer.sync();
  ProgressState again;
  EXPECT_EQ(replay_journal(journal, again).lines, 3u);
  EXPECT_EQ(again.items.item("c"), ok_item("3:3"));
}

TEST(ProgressJournal, DamagedLinesArePassedOver) {
  TempDir dir;
  const fs::path journal = dir / "j";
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
  ProgressState state = load_state(file);
  EXPECT_EQ(replay_journal(journal, state).lines, 1u);
  EXPECT_EQ(
      dump_state(state),
      R"({"version": "1.0.1", "items": {"a": {"sig": "1:1", "ok": true, "category": "风景"}}})");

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
  writer.sync();
  const std::string expected =
      line("a", ok_item("1:1")) +
      line("b", Json{{"sig", "2:2"}, {"ok", false}, {"err", "登录态失效"}}) +
      line("a", ok_item("3:3"));
  EXPECT_EQ(read_file(journal), expected);
  EXPECT_EQ(writer.lines(), 3u);
  EXPECT_EQ(writer.bytes(), expected.size());

  writer.remove();
  EXPECT_FALSE(fs::exists(journal));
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
  const auto replayed = [&] {
    ProgressState state = load_state(file);
    replay_journals(file, state);
    return dump_state(state);
  };
  writer.add("a", ok_item("1:1"));
  writer.add("b", ok_item("2:2"));
  writer.add("a", ok_item("3:3"));
  writer.sync();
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
  ProgressState expected = ProgressState::from_json(state.to_json());
  expected.items.set("c", ok_item("4:4"));
  expected.items.set("a", ok_item("5:5"));
  EXPECT_EQ(replayed(), dump_state(expected));

  save_state(file, state);  // the copy taken when the journal was retired
  EXPECT_EQ(replayed(), dump_state(expected)) << "rewritten, retired journal still there";
  EXPECT_FALSE(writer.retire()) << "one retired journal at a time";
  writer.remove_retired();
  EXPECT_FALSE(fs::exists(retired_journal_path(file)));
  EXPECT_EQ(replayed(), dump_state(expected)) << "the retired journal dropped";

  // The next retirement once nothing new was written leaves no file.
  writer.remove();
  EXPECT_TRUE(writer.retire());
  EXPECT_FALSE(fs::exists(retired_journal_path(file)));
}

TEST(ProgressJournal, RemoveDropsBothJournals) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  write_file(retired_journal_path(file), line("a", ok_item("1:1")));
  ProgressJournal writer(journal_path(file));
  writer.add("b", ok_item("2:2"));
  writer.sync();
  EXPECT_FALSE(writer.retire()) << "a retired journal left by a crash stays";
  EXPECT_TRUE(fs::exists(journal_path(file)));
  ProgressState state;
  const Replayed replayed = replay_journals(file, state);
  EXPECT_EQ(replayed.lines, 2u);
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
  EXPECT_THROW(writer.sync(), Error);
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
}

}  // namespace
}  // namespace tarvimo
