// The program version, shown in the banner, the window and the User-Agent.
#pragma once

namespace tarvimo {

inline constexpr const char* VERSION = "1.0.1";

}  // namespace tarvimo
