#include "tarvimo_sync/cli.h"
#include "tarvimo_sync/platform/system.h"

int main(int argc, char** argv) {
  tarvimo::platform::use_utf8_console();
  return tarvimo::cli_main(tarvimo::platform::utf8_arguments(argc, argv));
}
