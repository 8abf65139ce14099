/*
 * Passes the arguments, less the program name, on to cli_main.
 */
#include "tarvimo_sync/cli.h"

int main(int argc, char** argv) { return tarvimo::cli_main({argv + 1, argv + argc}); }
