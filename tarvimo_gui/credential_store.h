// Where the window remembers the account password: the platform's
// credential store (Secret Service, Credential Manager, Keychain), one entry
// per user name under the service label SERVICE_LABEL. The password never
// goes into config.json or a log line.
//
// Thread-safety: call on the window's thread only.
#pragma once

#include <optional>
#include <string>

namespace tarvimo::gui {

inline constexpr const char* SERVICE_LABEL = "Tarvimo Sync";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The password stored for `username`, or nothing when there is none or
  // the store is missing, locked or fails.
  virtual std::optional<std::string> read(const std::string& username) = 0;

  // Stores `password` under `username`; false when the store fails.
  virtual bool write(const std::string& username, const std::string& password) = 0;
};

// The platform's store through QtKeychain. Each call waits for its job on a
// local event loop that takes no user input, for at most `timeout_ms`, so a
// store that never answers cannot hang the window.
class KeychainStore : public CredentialStore {
 public:
  explicit KeychainStore(int timeout_ms = 5000) : timeout_ms_(timeout_ms) {}

  std::optional<std::string> read(const std::string& username) override;
  bool write(const std::string& username, const std::string& password) override;

 private:
  int timeout_ms_;
};

}  // namespace tarvimo::gui
