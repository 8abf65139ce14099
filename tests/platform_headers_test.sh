#!/usr/bin/env bash
# tests/platform_headers.sh on planted trees: each operating system's header
# is refused in the engine and in the window, in either include form and in
# any letter case, and allowed in tarvimo_sync/platform/; the standard
# library's, the libraries' and the project's own headers pass everywhere.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/platform_headers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

refused=(
  unistd.h fcntl.h signal.h csignal dirent.h pthread.h dlfcn.h poll.h spawn.h malloc.h
  sys/stat.h sys/types.h arpa/inet.h netinet/in.h
  windows.h Windows.h shlobj.h ShlObj.h shellapi.h winsock2.h knownfolders.h io.h direct.h
)
allowed=(
  cstdio csetjmp string filesystem thread stdio.h vips/vips8 exiv2/exiv2.hpp curl/curl.h
  tarvimo_sync/platform/files.h tarvimo_gui/window_actions.h windows_paths.h io_helpers.h
)

failures=0
# Writes one file with `line` at `file` in a fresh tree and runs the check.
run_with() {
  local file=$1 line=$2
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/tarvimo_sync/platform" "$tree/tarvimo_gui" "$(dirname "$tree/$file")"
  printf '// planted\n%s\nint x;\n' "$line" >"$tree/$file"
  "$check" "$tree" >/dev/null 2>&1
}
expect() {
  local want=$1 file=$2 line=$3
  local got=pass
  run_with "$file" "$line" || got=fail
  if [[ $got != "$want" ]]; then
    echo "platform_headers_test: $file with '$line': $got, expected $want" >&2
    failures=$((failures + 1))
  fi
}

for header in "${refused[@]}"; do
  expect fail tarvimo_sync/x.cc "#include <$header>"
  expect fail tarvimo_sync/analysis/x.h "  #  include \"$header\""
  expect fail tarvimo_gui/x.cpp "#include<$header>"
  expect pass tarvimo_sync/platform/x_posix.cc "#include <$header>"
  # Only include lines count, not a mention in a comment.
  expect pass tarvimo_sync/x.cc "// no #include <$header> here"
done
for header in "${allowed[@]}"; do
  expect pass tarvimo_sync/x.cc "#include <$header>"
  expect pass tarvimo_gui/x.cc "#include \"$header\""
done

if [[ $failures -gt 0 ]]; then
  echo "platform_headers_test: $failures cases failed" >&2
  exit 1
fi
echo "platform_headers_test: $(((${#refused[@]} * 5) + (${#allowed[@]} * 2))) cases passed"
