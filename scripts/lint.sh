#!/usr/bin/env bash
# Formatting and static checks: clang-format must leave every source as it is,
# clang-tidy's checks (.clang-tidy) must be clean. Needs a configured default build.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/default/compile_commands.json ] || cmake --preset default -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(git ls-files '*.cpp')
clang-tidy -p build/default --quiet "${units[@]}" 2>/dev/null | grep -E 'warning:|error:' && exit 1
echo "lint clean"
