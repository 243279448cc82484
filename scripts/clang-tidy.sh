#!/usr/bin/env bash
# Runs clang-tidy, with the tree's .clang-tidy, over every C++ source of the
# tree, as the suite's lint.clang-tidy entry does; any finding fails it.
#
#   scripts/clang-tidy.sh BUILD_DIR [CLANG_TIDY]
#
# The sources and their flags come from BUILD_DIR/compile_commands.json, so
# they are read as the build compiles them (the benchmark's programs are
# configured in every build for this, and built only with -DBENCH=ON). The
# fuzz targets belong to a clang-only build of their own; they are read with
# the flags that build gives them. Files go to clang-tidy in parallel, one
# per core, since each takes seconds.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/clang-tidy.sh BUILD_DIR [CLANG_TIDY]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
clang_tidy=${2:-clang-tidy}
database=$build_dir/compile_commands.json
[ -f "$database" ] || { echo "clang-tidy.sh: no $database (configure with CMAKE_EXPORT_COMPILE_COMMANDS)" >&2; exit 2; }

listed=$(mktemp)
trap 'rm -f "$listed"' EXIT
/usr/bin/python3 -c '
import json, sys
print("\n".join(sorted({entry["file"] for entry in json.load(open(sys.argv[1]))})))
' "$database" >"$listed"

# A source of the tree that no build compiles is named, so that it does not
# go unread without anyone knowing.
(cd "$source_dir" && find . -name '*.cpp' -not -path './fuzz/*' -not -path './build*/*' \
  -not -path './.git/*') | sed "s|^\.|$source_dir|" | sort | comm -23 - "$listed" |
  sed 's/^/clang-tidy.sh: not in the build, not read: /'

jobs=$(nproc)
status=0
xargs -P "$jobs" -n 1 "$clang_tidy" -p "$build_dir" --quiet <"$listed" || status=1

# The fuzz sources: the daemon's include root and definitions, and libdbus's
# headers, as fuzz/CMakeLists.txt builds them.
read -ra dbus_flags <<<"$(pkg-config --cflags dbus-1)"
find "$source_dir/fuzz" -name '*.cpp' | sort | xargs -P "$jobs" -I{} \
  "$clang_tidy" --quiet {} -- -std=c++20 -I"$source_dir" "${dbus_flags[@]}" \
  -DBOOST_ASIO_NO_DEPRECATED || status=1

[ $status -eq 0 ] && echo "clang-tidy.sh: $("$clang_tidy" --version | grep -o 'version [0-9.]*'): no findings"
exit $status
