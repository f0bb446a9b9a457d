#!/usr/bin/env bash
# Installs what is missing, builds, and starts Glimberry control on the simulated lamps.
# Without a display the program runs under Xvfb for a few seconds and a screenshot is saved.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target glimberry glimberry-ctl zapi-sim screenshot

program=build/default/app/glimberry
echo "run: scripts reach the lamps with $PWD/build/default/tools/glimberry-ctl (list, set, ...; --help)"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: starting $program"
  echo "run: from a second terminal, build/default/tools/zapi-sim list (or plug, unplug, power-cycle, watch; --help) drives its simulated lamps"
  exec "$program"
fi

shot="$PWD/build/screenshot.png"
seconds=${GLIMBERRY_SHOT_SECONDS:-4}
echo "run: no display; running the program under Xvfb for $seconds seconds"
# Qt wants a private runtime directory; a shell without a session has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/glimberry-run-XXXXXX)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
# A run of a few seconds takes no commands and leaves alone a program the user runs already.
ZAPI_SIM_CONTROL=none xvfb-run -a -s "-screen 0 640x400x24" bash -c '
  "$1" & pid=$!
  sleep "$3"
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; echo "run: the program ended early" >&2; exit 1; fi
  build/default/tools/screenshot "$2"; status=$?
  kill "$pid"; wait "$pid" 2>/dev/null
  exit $status
' run "$program" "$shot" "$seconds"
echo "run: screenshot saved to $shot"
