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

  EXPECT_EQ(replay_journal(journal, state), 2u);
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
  EXPECT_EQ(replay_journal(journal, again), 3u);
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
  EXPECT_EQ(replay_journal(journal, state), 2u);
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
  EXPECT_EQ(replay_journal(journal, state), 1u);
  EXPECT_EQ(
      dump_state(state),
      R"({"version": "1.0.1", "items": {"a": {"sig": "1:1", "ok": true, "category": "风景"}}})");

  fs::remove(journal);
  save_state(file, state);
  ProgressState loaded = load_state(file);
  EXPECT_EQ(replay_journal(journal, loaded), 0u);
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
