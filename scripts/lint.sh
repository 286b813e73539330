#!/usr/bin/env bash
# Formatting and static checks: clang-format must leave every source as it is,
# clang-tidy's checks (.clang-tidy) must be clean. Configures the default build
# (and, for the fuzz harnesses, the fuzz build) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/default/compile_commands.json ] || cmake --preset default -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
[ -f build/fuzz/compile_commands.json ] || cmake --preset fuzz >/dev/null
mapfile -t units < <(git ls-files '*.cpp' ':!tests/fuzz')
mapfile -t fuzz_units < <(git ls-files 'tests/fuzz/*.cpp')
{
  clang-tidy -p build/default --quiet "${units[@]}" 2>/dev/null
  clang-tidy -p build/fuzz --quiet "${fuzz_units[@]}" 2>/dev/null
} | grep -E 'warning:|error:' && exit 1
echo "lint clean"
