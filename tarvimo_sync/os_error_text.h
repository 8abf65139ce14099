// What the user reads when the operating system refuses the engine a file:
// one Chinese sentence per system error number, naming the file the user
// knows, with the number kept at the end for support. Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "tarvimo_sync/errors.h"

namespace tarvimo {

// "<reason>，<attempt>（Errno <error>）", where the reason is the Chinese
// words for the system error number `error` (on Windows the number its
// Win32 error maps to in the platform layer) and `attempt` says what could
// not be done, e.g.
//   os_error_text(ENOSPC, "无法写入进度文件 /home/li/p.json")
//   == "磁盘空间不足，无法写入进度文件 /home/li/p.json（Errno 28）".
// An unknown number reads "系统错误".
std::string os_error_text(int error, std::string_view attempt);

// Runs `action`; an operating-system failure inside it (an OsError, or a
// std::system_error of the standard library) is thrown again as an
// OsError whose message is the sentence for `attempt`, so that the user
// reads the name of the file they know rather than that of a lock, a
// temporary or a journal beside it. Every other error passes unchanged.
template <typename Action>
decltype(auto) naming_the_file(std::string_view attempt, Action&& action) {
  try {
    return action();
  } catch (const OsError& e) {
    throw OsError(os_error_text(e.code(), attempt), e.code());
  } catch (const std::system_error& e) {
    const int code = e.code().default_error_condition().value();
    throw OsError(os_error_text(code, attempt), code);
  }
}

}  // namespace tarvimo
