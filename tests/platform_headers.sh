#!/usr/bin/env bash
# Fails when a file of the engine or the window outside tarvimo_sync/platform/
# includes a header of one operating system: what the system does
# differently belongs in the platform layer, so that the rest builds alike
# on Linux and Windows.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](unistd\.h|fcntl\.h|signal\.h|csignal|windows\.h|sys/[^>"]*)[>"]'
if grep -rniE "$pattern" tarvimo_sync tarvimo_gui --include='*.h' --include='*.cc' --include='*.cpp' \
  | grep -v '^tarvimo_sync/platform/'; then
  echo "platform_headers: the lines above include an operating system's header;" \
    "put that code in tarvimo_sync/platform/" >&2
  exit 1
fi
