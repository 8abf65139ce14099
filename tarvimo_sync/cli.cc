#include "tarvimo_sync/cli.h"

namespace tarvimo {
int cli_main(const std::vector<std::string>&) { return 0; }
}  // namespace tarvimo
