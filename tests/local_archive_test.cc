// The local archive service, driven through the real client: what it stores,
// what it refuses, what survives a restart, and the member page.
#include "tests/support/local_archive.h"

#include <gtest/gtest.h>

#include "tarvimo_sync/archive/archive_client.h"

namespace tarvimo {
namespace {

using testing::LocalArchive;
using testing::LocalArchiveOptions;
using Outcome = std::pair<bool, std::string>;

Json photo_record(const std::string& local_id) { return testing::sample_photo_record(local_id); }

bool login_succeeds(TarvimoClient& client, const std::string& name, const std::string& password) {
  try {
    return client.login(name, password)["username"] == name;
  } catch (const Error&) {
    return false;
  }
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LocalArchive, MembersAndRecordsSurviveARestartButSessionsDoNot) {
  LocalArchive archive;
  archive.trust_in_process();
  {
    TarvimoClient client(archive.api());
    ASSERT_EQ(client.register_user("bob", "hunter2", "鲍勃")["ok"], true);
    client.login("bob", "hunter2");
    EXPECT_EQ(client.sync_photo(photo_record("p1")), Outcome(true, "新增"));

    archive.stop();
    archive.start();
    EXPECT_EQ(client.sync_photo(photo_record("p2"), 1), Outcome(false, "登录态失效"));
  }
  TarvimoClient client(archive.api());
  EXPECT_EQ(client.login("bob", "hunter2")["nickname"], "鲍勃");
  EXPECT_EQ(client.sync_photo(photo_record("p1")), Outcome(true, "更新"));
  const Json records = archive.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["username"], "bob");
  EXPECT_EQ(records[0]["version"], 2);
}

TEST(LocalArchive, PasswordsAreStoredOnlyAsSaltedHashes) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  const std::string password = "Tr0ub4dor&3-unique";
  ASSERT_EQ(client.register_user("carol", password)["ok"], true);
  ASSERT_EQ(client.register_user("dave", password)["ok"], true);
  archive.stop();  // nothing writes while the files are read
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(archive.dir())) {
    if (entry.path().filename().string().starts_with("archive.sqlite")) {
      stored += testing::read_file(entry.path());
    }
  }
  ASSERT_FALSE(stored.empty());
  EXPECT_FALSE(contains(stored, password));
  archive.start();
  EXPECT_EQ(client.register_user("carol", "other")["error"], "用户名已存在");
  EXPECT_TRUE(login_succeeds(client, "carol", password));
  EXPECT_FALSE(login_succeeds(client, "carol", "Tr0ub4dor&3"));
}

TEST(LocalArchive, RefusesIncompleteRequests) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  const Json no_name = client.register_user("", "pw");
  EXPECT_EQ(no_name["ok"], false);
  EXPECT_TRUE(no_name["error"].is_string());
  try {
    client.login("alice", "");
    FAIL() << "login without a password succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("登录失败：")) << e.what();
  }
}

TEST(LocalArchive, RefusedRecordsAreNotStoredAndNotRetried) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  client.set_sleeper([](std::chrono::milliseconds) { FAIL() << "a refusal was retried"; });
  client.login(LocalArchive::USERNAME, LocalArchive::PASSWORD);
  struct Case {
    const char* key;
    Json value;  // null removes the member
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"year", nullptr, "参数"},
      {"year", 2023.0, "参数"},
      {"gps_lat", "31.2", "参数"},
      {"semantic_tags", Json::object(), "参数"},
      {"local_id", "", "参数"},
      {"auto_category", "猫", "参数"},
      {"thumb_b64", "not base64!", "缩略图"},
      {"thumb_b64", "iVBORw0KGgo=", "缩略图"},  // a PNG
  };
  for (const Case& c : cases) {
    Json record = photo_record("p1");
    if (c.value.is_null()) {
      record.erase(c.key);
    } else {
      record[c.key] = c.value;
    }
    const auto [ok, error] = client.sync_photo(record);
    EXPECT_FALSE(ok) << c.key;
    EXPECT_TRUE(contains(error, c.error_part)) << c.key << ": " << error;
  }
  EXPECT_TRUE(archive.records().empty());
}

TEST(LocalArchive, EachMemberHasTheirOwnArchive) {
  LocalArchive archive(LocalArchiveOptions().plain_http().with_flags({"--user=erin:pw2:艾琳"}));
  TarvimoClient alice(archive.api());
  TarvimoClient erin(archive.api());
  alice.login("alice", "secret");
  erin.login("erin", "pw2");
  EXPECT_EQ(alice.sync_photo(photo_record("same")), Outcome(true, "新增"));
  EXPECT_EQ(erin.sync_photo(photo_record("same")), Outcome(true, "新增"));
  EXPECT_EQ(erin.sync_photo(photo_record("same")), Outcome(true, "更新"));
  EXPECT_EQ(archive.records().size(), 2u);
}

TEST(LocalArchive, MemberPageShowsRecordsByCategoryEscaped) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  Json record = photo_record("p1");
  record["filename"] = "<script>alert(1)</script>.jpg";
  record["camera"] = "Nikon \"Z\" & co";
  ASSERT_TRUE(client.sync_photo(record).first);
  record = photo_record("p2");
  record["auto_category"] = "夜景";
  record["taken_date"] = "";
  ASSERT_TRUE(client.sync_photo(record).first);

  const std::string page = archive.get("/member");
  EXPECT_TRUE(contains(page, "<meta charset=\"utf-8\">"));
  EXPECT_FALSE(contains(page, "<script>"));
  EXPECT_TRUE(contains(page, "&lt;script&gt;alert(1)&lt;/script&gt;.jpg"));
  EXPECT_TRUE(contains(page, "Nikon &quot;Z&quot; &amp; co"));
  EXPECT_TRUE(contains(page, "src=\"data:image/jpeg;base64,/9j/4AAQSkZJRg==\""));
  EXPECT_TRUE(contains(page, "2023-04-05 · 清明"));
  EXPECT_TRUE(contains(page, "日期不详"));
  // Every column appears, in order, with its count.
  size_t at = 0;
  for (const char* heading : {"人像（0）", "风景（0）", "建筑（0）", "纪实（0）", "生态（1）",
                              "航拍（0）", "夜景（1）", "植物（0）"}) {
    const size_t found = page.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
}

TEST(LocalArchive, DelayedRepliesStillArrive) {
  LocalArchive archive(LocalArchiveOptions().plain_http().with_flags(
      {"--fault-on=columns", "--fault-delay-ms=300"}));
  TarvimoClient client(archive.api());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.columns()["columns"][0], "人像");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(LocalArchive, CommandLineMistakesAreReported) {
  const std::string program =
      (testing::binary_dir() / "tools/local_archive/local_archive").string();
  testing::TempDir dir;
  const std::vector<std::vector<std::string>> mistakes = {
      {"--user=nopassword"},
      {"--cert=" + (dir / "missing.pem").string()},
      {"--cert=" + (dir / "missing.pem").string(), "--key=" + (dir / "missing.key").string()},
      {"--db=" + (dir / "no/such/folder/db.sqlite").string()},
  };
  for (const auto& flags : mistakes) {
    std::vector<std::string> argv = {program, "--db=" + (dir / "db.sqlite").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const testing::ProcessResult result = testing::run_process(argv, {}, dir.path());
    EXPECT_EQ(result.status, 1) << flags[0];
    EXPECT_TRUE(result.err.starts_with("local_archive: ")) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tarvimo
