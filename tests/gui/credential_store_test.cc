// The window's password in the platform's real credential store: a Secret
// Service started for the test in a private D-Bus session, and no store at
// all. Both run in a child process, so that this process's own D-Bus
// connection plays no part.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace tarvimo::gui::testing {
namespace {

using tarvimo::testing::binary_dir;
using tarvimo::testing::read_file;
using tarvimo::testing::run_process;
using tarvimo::testing::TempDir;

// The full path of an installed program, or "" (the spawn takes no search).
std::string installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string probe() { return (binary_dir() / "tests" / "gui" / "keychain_probe").string(); }

// A home of its own, so that the keyring lives in the test's folder.
std::map<std::string, std::string> private_home(const TempDir& dir) {
  return {{"HOME", dir.path().string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"QT_QPA_PLATFORM", "offscreen"}};
}

TEST(CredentialStoreTest, PasswordRoundTripsThroughASecretService) {
  const std::string session = installed("dbus-run-session");
  if (session.empty() || installed("gnome-keyring-daemon").empty()) {
    GTEST_SKIP() << "skipped: dbus-run-session or gnome-keyring-daemon is not installed";
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::string config = (dir / "config.json").string();
  const auto result = run_process(
      {session, "--", "sh", "-c",
       "printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
       "exec \"$0\" \"$@\"",
       probe(), config, "张三", "pä ss 密码"},
      private_home(dir));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("loaded:pä ss 密码\n"), std::string::npos) << result.out << result.err;
  // The password went into the store only.
  EXPECT_EQ(read_file(config).find("pä ss"), std::string::npos);
  EXPECT_NE(read_file(config).find("张三"), std::string::npos);
}

TEST(CredentialStoreTest, WithoutAStoreThePasswordStaysEmptyAndTheWindowGoesOn) {
  TempDir dir;
  std::filesystem::create_directories(dir / "run");
  auto env = private_home(dir);
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
  const std::string config = (dir / "config.json").string();
  const auto result = run_process({probe(), config, "bob", "pw"}, env);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("loaded:\n"), std::string::npos) << result.out;
  EXPECT_NE(read_file(config).find("\"bob\""), std::string::npos);
}

}  // namespace
}  // namespace tarvimo::gui::testing
