#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: its unit tests through ctest,
# then the end-to-end test in which lumbraserver.exe serves this machine's
# (Linux) test feeder and clients over loopback.
# Usage: tools/wine-test.sh WINDOWS_BUILD_FOLDER LINUX_BUILD_FOLDER
#
# Wine gets a prefix of its own inside the Windows build folder, made on the
# first run. No display is needed: everything here is a console program.
# Every step is bounded in time, and the Wine server with everything it
# started is stopped at the end, also after a failure.
set -euo pipefail

win_build=$(cd "$1" && pwd)
linux_build=$(cd "$2" && pwd)

export WINEPREFIX="$win_build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET or HTML engine: their installers would ask for downloads.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { timeout 60 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  timeout 300 wineboot --init >/dev/null 2>&1
fi
# wineboot returns before its services have settled; wait until they are gone.
timeout 120 wineserver -w

# One Wine server for all the tests, and Wine's own services started now,
# their output going nowhere: started by the first test instead, they would
# hold that test's output open until the end, and ctest would wait for it.
wineserver -p </dev/null >/dev/null 2>&1
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1

echo "Windows unit tests under Wine"
(cd "$win_build" && timeout 900 ctest --output-on-failure -j "${JOBS:-2}")

echo "Windows relay under Wine against Linux peers"
LUMBRA_WINE_EXE="$win_build/lumbraserver.exe" timeout 300 \
  "$linux_build/tests/wine_smoke_test" --gtest_brief=1
