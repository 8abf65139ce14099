// Errors that travel as exceptions: a failure that ends a run or an action
// carries its user-facing message in what(); its kind is the short name that
// messages such as "读图失败:<kind>" and "[失败] <kind>: ..." embed.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tarvimo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string kind = "Error")
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A failure of the operating system: the system's error number travels
// with the message, so that the caller who knows which of the user's files
// was meant can name it (os_error_text). On Windows the number is the one
// the platform layer maps the Win32 error to.
class OsError : public Error {
 public:
  OsError(const std::string& message, int code) : Error(message, "OSError"), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The kind name of any exception: an Error's own kind; "OSError" for file
// system and system errors; "MemoryError", "JSONError", "VipsError" for those
// libraries' failures; "Error" for anything else.
std::string error_kind(const std::exception& e);

}  // namespace tarvimo
