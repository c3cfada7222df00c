#!/usr/bin/env bash
# check-format.sh [FILE...]: lists the C++ files (tracked by git, or the files
# given) that clang-format would change under the tree's .clang-format, with
# the number of changes in each, and exits 1 when there is any; 0 when all
# are formatted. It changes nothing: `clang-format -i FILE` applies
# the layout.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
command -v clang-format >/dev/null 2>&1 ||
  { echo "check-format: clang-format not found (scripts/setup.sh installs it)" >&2; exit 2; }

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
fi

unformatted=0
for f in "${files[@]}"; do
  # --dry-run reports every change clang-format would make as a warning.
  changes=$(clang-format --style=file --dry-run "$f" 2>&1 | grep -c 'warning:' || true)
  if [ "$changes" -gt 0 ]; then
    echo "check-format: $f: $changes change(s)"
    unformatted=$((unformatted + 1))
  fi
done

if [ "$unformatted" -gt 0 ]; then
  echo "check-format: $unformatted of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} files formatted" >&2
