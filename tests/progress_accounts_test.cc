/*
 * Checks how one progress file serves several accounts. An account name is built from the user and
 * the origin of the service address, and a hash of that name gives the path of the account's side
 * file. The steps under test run in a fixed order: load the state, let adopt_account turn it into
 * the running account's state in memory, then hand the returned AccountSwitch to
 * complete_account_switch, which changes the files on disk.
 */
#include "tarvimo_sync/progress_accounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarvimo_sync/paths.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Scheme, host and port are kept and the path is dropped, so the last two addresses, with and
// without /api/member-archive, name the same account.
TEST(ProgressAccount, NamedByUserAndServiceOrigin) {
  EXPECT_EQ(account_name("alice", "https://tarvimo.example.com/api/member-archive"),
            "alice@https://tarvimo.example.com");
  EXPECT_EQ(account_name("bob", "http://127.0.0.1:8080/api/member-archive"),
            "bob@http://127.0.0.1:8080");
  EXPECT_EQ(account_name("bob", "http://127.0.0.1:8080"), "bob@http://127.0.0.1:8080");
}

TEST(ProgressAccount, AccountFileNamedByTheHashOfTheAccount) {
  // The first 12 hex digits of `printf %s bob@https://h | sha256sum`.
  const fs::path file = account_file_path("/p/state.json", "bob@https://h");
  EXPECT_EQ(file, fs::path("/p/state.json.account-28c19ce813c4"));
  EXPECT_NE(account_file_path("/p/state.json", "bob@https://other"), file);
  // The path has to be repeatable: a later run finds a side file by computing its name again.
  EXPECT_EQ(account_file_path("/p/state.json", "bob@https://h"), file);
}

TEST(ProgressAccount, AdoptedByTheNextRunAndSetAsideOnASwitch) {
  struct Case {
    const char* state;
    const char* expected;  // the state afterwards
    bool pending;
    // Set only when the state named a different owner. An owner that is not a string is reported
    // as its JSON text, so the number 7 becomes "7".
    std::optional<std::string> previous;
  };
  const Case cases[] = {
      // A file without the member belongs to whoever runs next; it goes right after "items".
      {R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, "extra": 1})",
       R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, )"
       R"("account": "bob@https://h", "extra": 1})",
       true, std::nullopt},
      {R"({"version": "1.0.1"})",
       R"({"version": "1.0.1", "items": {}, "account": "bob@https://h"})", true, std::nullopt},
      // The same account keeps everything.
      {R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, )"
       R"("account": "bob@https://h"})",
       R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, )"
       R"("account": "bob@https://h"})",
       false, std::nullopt},
      // Another account (or one on another service): its items say nothing about this archive.
      {R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, )"
       R"("account": "bob@https://other"})",
       R"({"version": "1.0.1", "items": {}, "account": "bob@https://h"})", true,
       "bob@https://other"},
      {R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, "account": 7})",
       R"({"version": "1.0.1", "items": {}, "account": "bob@https://h"})", true, "7"},
  };
  for (const auto& c : cases) {
    // A new folder for each case holds no side file for bob, so a switch has nothing to restore
    // and must start from empty items.
    TempDir dir;
    ProgressState state = ProgressState::from_json(parse_json(c.state));
    // Taken before the call because adopt_account rewrites the state in place; the set-aside state
    // is compared with this text.
    const std::string before = dump_state(state);
    const AccountSwitch change = adopt_account(state, "bob@https://h", dir / "p.json");
    EXPECT_EQ(change.pending, c.pending) << c.state;
    EXPECT_EQ(change.previous, c.previous) << c.state;
    EXPECT_EQ(dump_state(state), c.expected) << c.state;
    if (c.previous) {
      ASSERT_TRUE(change.previous_state) << c.state;
      EXPECT_EQ(dump_state(*change.previous_state), before) << "kept whole";
    }
    EXPECT_FALSE(change.restored_from) << c.state;
  }
}

TEST(ProgressAccount, ASwitchKeepsTheOldStateAsideAndTakesTheNewOneBack) {
  TempDir dir;
  const fs::path file = dir / "p.json";
  const std::string alice_state =
      R"({"version": "1.0.1", "items": {"a1": {"sig": "1:2", "ok": true}}, )"
      R"("account": "alice@https://h", "extra": [1]})";
  write_file(file, alice_state);

  // Bob's first run: blank, and Alice's state waits to be set aside.
  ProgressState state = load_state(file);
  AccountSwitch to_bob = adopt_account(state, "bob@https://h", file);
  ASSERT_TRUE(to_bob.pending);
  EXPECT_EQ(to_bob.previous, "alice@https://h");
  // Up to here the switch exists only in memory, so a run that ends now leaves Alice's file as it
  // was.
  EXPECT_EQ(read_file(file), alice_state) << "nothing written before the first photo";
  state.items.set_failed("b1", "3:4", "读图失败:OSError");
  complete_account_switch(file, state, to_bob);
  const fs::path alice_file = account_file_path(file, "alice@https://h");
  EXPECT_EQ(read_file(alice_file), alice_state);
  // Only Bob's item is here: neither Alice's a1 nor her "extra" member carries over into his
  // state.
  EXPECT_EQ(read_file(file), R"({"version": "1.0.1", "items": {"b1": {"sig": "3:4", "ok": )"
                             R"(false, "err": "读图失败:OSError"}}, "account": "bob@https://h"})");

  // Alice again: her state comes back whole, Bob's is set aside in turn.
  state = load_state(file);
  AccountSwitch to_alice = adopt_account(state, "alice@https://h", file);
  ASSERT_EQ(to_alice.restored_from, alice_file);
  EXPECT_EQ(dump_state(state), alice_state);
  // Read before the switch completes, because completing it overwrites this file with Alice's
  // state.
  const std::string bob_state = read_file(file);
  complete_account_switch(file, state, to_alice);
  EXPECT_EQ(read_file(file), alice_state);
  EXPECT_EQ(read_file(account_file_path(file, "bob@https://h")), bob_state);
  EXPECT_FALSE(fs::exists(alice_file)) << "the progress file holds it now";
}

}  // namespace
}  // namespace tarvimo
