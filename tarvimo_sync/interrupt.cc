#include "tarvimo_sync/interrupt.h"

#include <system_error>

#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/stop_token.h"

namespace tarvimo {
namespace {

std::unique_ptr<platform::InterruptHook> make_hook(StopToken& token, const char* farewell) {
  try {
    return std::make_unique<platform::InterruptHook>([&token] { token.request(); }, farewell);
  } catch (const std::system_error& e) {
    throw_os_error(e.code(), "'pipe'");
  }
}

}  // namespace

InterruptHandling::InterruptHandling(StopToken& token, const char* farewell)
    : hook_(make_hook(token, farewell)) {}

InterruptHandling::~InterruptHandling() = default;

}  // namespace tarvimo
