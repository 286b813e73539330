#!/usr/bin/env bash
# Formatting and static checks: clang-format must leave every source as it is,
# clang-tidy's checks (.clang-tidy) must be clean (the fuzz harnesses through
# the fuzz build), shellcheck must pass every shell script (the init scripts
# included), and no shipped source may include <iostream>. Configures the
# default and fuzz builds when they are missing.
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

mapfile -t scripts < <(git ls-files '*.sh' '*.init' sim/standins/uci)
shellcheck "${scripts[@]}"

# iostream's static initialisers and locale machinery roughly double a
# static binary: the programs write with stdio. Tests, the simulator and the
# benchmarks are not shipped.
mapfile -t shipped < <(git ls-files '*.cpp' '*.h' ':!:tests/' ':!:sim/' ':!:bench/')
if grep -lE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<iostream>' "${shipped[@]}"; then
  echo "shipped sources above include <iostream>: use stdio" >&2
  exit 1
fi
echo "lint clean"
