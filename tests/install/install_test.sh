#!/usr/bin/env bash
# Installs the build into a temporary prefix, as the Debian package lays it
# out, and checks what a user gets from it: a desktop entry, icon and AppStream
# metadata that validate and name each other, and an installed tarvimo_sync
# that keeps its progress file in the per-user data folder when its program
# folder is not writable (a system-wide install), beside the program when it is.
#
#   install_test.sh <build dir> <make_sample_photos> <application id>
set -euo pipefail

build=$1
painter=$2
app_id=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
# The unprivileged user below reads the installed program and the photos.
chmod 755 "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# --- The desktop entry, its icon and the AppStream metadata.
desktop=$prefix/share/applications/$app_id.desktop
metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
icon=$prefix/share/icons/hicolor/scalable/apps/$app_id.svg
for program in tarvimo_sync tarvimo_gui; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is not installed"
done
for file in "$desktop" "$metainfo" "$icon"; do
  [[ -s $file ]] || fail "${file#"$prefix"/} is not installed"
done
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli rejects the metainfo"; }

field() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(field Name) == "Tarvimo 照片同步器" ]] || fail "Name is '$(field Name)'"
[[ $(field Categories) == "Graphics;Photography;" ]] || fail "Categories is '$(field Categories)'"
[[ $(field Icon) == "$app_id" ]] || fail "Icon is '$(field Icon)', not the installed icon's name"
exec_program=$(field Exec)
exec_program=${exec_program%% *}
[[ -x $prefix/bin/$exec_program ]] || fail "Exec runs '$exec_program', which is not installed"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metainfo's id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch the desktop entry"
grep -q '<?xml' "$icon" && grep -q '<svg' "$icon" || fail "the icon is not an SVG"

# --- The installed command line and where its progress file goes.
"$painter" "$work/photos" >/dev/null
photo_count=$(find "$work/photos" -type f | wc -l)
[[ $photo_count -gt 0 ]] || fail "no sample photos were painted"

# Root may write into any folder, so as root the program runs as nobody, for
# whom a root-owned program folder is not writable, as for any user of a
# system-wide install.
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  user_owns() { chown -R 65534:65534 "$@"; }
else
  as_user=()
  user_owns() { chmod -R u+w "$@"; }
fi

# A sanitizer build keeps its options (the suppressions) in the clean
# environment of the installed program.
sanitizer_env=()
for option in TSAN_OPTIONS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  if [[ -n ${!option:-} ]]; then sanitizer_env+=("$option=${!option}"); fi
done

STATE_FILE=.tarvimo_sync_state.json
# dry_run <home> <XDG_DATA_HOME or ""> <name of the case>
dry_run() {
  local home=$1 xdg=$2 name=$3 output
  mkdir -p "$home" ${xdg:+"$xdg"}
  user_owns "$home" ${xdg:+"$xdg"}
  if ! output=$(env -i PATH=/usr/bin:/bin HOME="$home" ${xdg:+XDG_DATA_HOME="$xdg"} \
    "${sanitizer_env[@]}" \
    "${as_user[@]}" "$prefix/bin/tarvimo_sync" --dry-run --dir "$work/photos" --classify folder 2>&1); then
    echo "$output" >&2
    fail "$name: the installed tarvimo_sync --dry-run failed"
    return
  fi
  grep -q "共发现 $photo_count 张照片" <<<"$output" ||
    { echo "$output" >&2; fail "$name: the run did not find the $photo_count photos"; }
}
# expect_state <where it must be> <name of the case> <places it must not be>...
expect_state() {
  local expected=$1 name=$2
  shift 2
  [[ -s $expected/$STATE_FILE ]] || fail "$name: no progress file in ${expected#"$work"/}"
  for other in "$@"; do
    [[ ! -e $other/$STATE_FILE ]] || fail "$name: a progress file in ${other#"$work"/}"
  done
}

chmod a-w "$prefix/bin"
dry_run "$work/home1" "" "read-only program folder"
expect_state "$work/home1/.local/share/tarvimo" "read-only program folder" "$prefix/bin"

dry_run "$work/home2" "$work/xdg" "read-only program folder, XDG_DATA_HOME set"
expect_state "$work/xdg/tarvimo" "XDG_DATA_HOME set" "$prefix/bin" "$work/home2/.local/share/tarvimo"

chmod u+w "$prefix/bin"
user_owns "$prefix/bin"
dry_run "$work/home3" "" "writable program folder"
expect_state "$prefix/bin" "writable program folder" "$work/home3/.local/share/tarvimo"

if [[ $failures -ne 0 ]]; then
  echo "install_test: $failures check(s) failed" >&2
  exit 1
fi
echo "install_test: the installed files and the installed tarvimo_sync behave"
