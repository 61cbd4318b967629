#!/usr/bin/env bash
# The Windows build under wine, for information: builds it (MinGW-w64), registers and starts it
# in a private prefix through wine's service manager, loads GET /ping like the native run, times
# starts and stops of the demo child, and writes the figures as JSON. Usage: bench/lib/wine.sh OUTPUT_JSON LOCK_FILE [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$1 lock=$2
build="${3:-$PWD/build/windows}"
if [ "$build" = "$PWD/build/windows" ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target TallowenHelperService tallowen_demo_child
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target TallowenHelperService tallowen_demo_child
fi
source script/lib/wine.sh
prefix="$build/bench-prefix"

exec 9>"$lock"
echo "waiting for the port 47890 lock..."
flock 9
wine_boot "$prefix" 9>&-
trap 'wine sc stop TallowenHelperService </dev/null >/dev/null 2>&1 || true; wine_end "$prefix"' EXIT
wine_install_service "$build/src/service/windows/TallowenHelperService.exe" \
  "$build/src/demo_child/tallowen_demo_child.exe" 9>&-
wine sc start TallowenHelperService </dev/null >/dev/null 9>&-
python3 bench/lib/bench.py --wine-measure "$out" --wine-prefix "$WINEPREFIX" 9>&-
