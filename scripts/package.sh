#!/usr/bin/env bash
# Makes one archive per program, laid out like the router's root, that an
# owner copies onto the router and unpacks at /:
#   tar -xzf tarvex.tar.gz -C /
# and prints the files with their sizes. Each archive has a .conffiles list
# beside it: the settings files it carries, which an upgrade keeps with
#   tar -xzf tarvex.tar.gz -C / -X tarvex.conffiles
#
# usage: scripts/package.sh [BUILD_DIR [OUT_DIR]]
#   no BUILD_DIR  builds the programs of the aarch64-musl preset first and
#                 packs build/aarch64-musl
#   BUILD_DIR     packs that build as it is (the tests pack their own)
#   OUT_DIR       where the archives go; default BUILD_DIR/packages
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  bash scripts/install-deps.sh
  cmake --preset aarch64-musl >/dev/null
  build=build/aarch64-musl
  mapfile -t programs < <(cut -f1 "$build/programs.txt")
  [ ${#programs[@]} -gt 0 ] || { echo "no programs to build" >&2; exit 1; }
  cmake --build --preset aarch64-musl -j "$(nproc)" --target "${programs[@]}"
else
  build=$1
fi
out=${2:-$build/packages}
manifest=$build/programs.txt
if [ ! -s "$manifest" ]; then
  echo "$manifest lists no programs: configure and build $build first" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
while IFS=$'\t' read -r name binary conffiles; do
  if [ ! -x "$binary" ]; then
    echo "$binary is missing: build $name first" >&2
    exit 1
  fi
  root=$stage/$name
  DESTDIR=$root cmake --install "$build" --component "$name" >/dev/null
  # Files only: unpacked at /, an entry for a directory would reset the
  # modes of /usr or /etc; tar makes the missing directories itself.
  (cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort) > "$stage/$name.list"
  tar -C "$root" --owner=0 --group=0 --numeric-owner --no-recursion \
      -czf "$out/$name.tar.gz" -T "$stage/$name.list"
  : > "$out/$name.conffiles"
  if [ "$conffiles" != - ]; then
    for f in $conffiles; do printf '%s\n' "${f#/}"; done > "$out/$name.conffiles"
  fi

  echo "$out/$name.tar.gz ($(stat -c %s "$out/$name.tar.gz") bytes):"
  while read -r f; do
    mark=""
    grep -qxF "$f" "$out/$name.conffiles" && mark="  (conffile)"
    printf '  %9d  %s  /%s%s\n' "$(stat -c %s "$root/$f")" "$(stat -c %A "$root/$f")" "$f" "$mark"
  done < "$stage/$name.list"
done < "$manifest"
