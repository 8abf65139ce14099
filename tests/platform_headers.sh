#!/usr/bin/env bash
# Fails when a file of the engine or the window outside tarvimo_sync/platform/
# includes a header of one operating system: what the system does
# differently belongs in the platform layer, so that the rest builds alike
# on Linux and Windows.
#   platform_headers.sh [source root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# POSIX's own headers and the C library's beyond the standard ones (signals
# count too: their handling lives in the platform layer).
posix=(
  unistd.h fcntl.h signal.h csignal dirent.h pthread.h dlfcn.h poll.h termios.h netdb.h pwd.h
  grp.h spawn.h syslog.h sched.h semaphore.h libgen.h glob.h fnmatch.h strings.h utime.h
  malloc.h alloca.h execinfo.h ucontext.h
)
# Folders of headers that only POSIX systems have.
posix_folders=(sys arpa netinet net linux)
# The Windows API's headers and the Microsoft C runtime's own.
windows=(
  windows.h windef.h winbase.h winnt.h winuser.h winerror.h winreg.h winioctl.h winternl.h
  winsock.h winsock2.h ws2tcpip.h wincrypt.h bcrypt.h ncrypt.h shlobj.h shlobj_core.h shellapi.h
  shlwapi.h shobjidl.h shtypes.h knownfolders.h shellscalingapi.h objbase.h combaseapi.h
  commctrl.h commdlg.h tlhelp32.h psapi.h dbghelp.h versionhelpers.h dwmapi.h ntstatus.h
  io.h direct.h process.h share.h conio.h crtdbg.h
)

join() {
  local IFS='|'
  echo "$*"
}
names=$(join "${posix[@]}" "${windows[@]}")
names=${names//./\\.}
folders=$(join "${posix_folders[@]}")
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](${names}|(${folders})/[^>\"]*)[>\"]"

if grep -rniE "$pattern" tarvimo_sync tarvimo_gui --include='*.h' --include='*.cc' --include='*.cpp' \
  | grep -v '^tarvimo_sync/platform/'; then
  echo "platform_headers: the lines above include an operating system's header;" \
    "put that code in tarvimo_sync/platform/" >&2
  exit 1
fi
