#!/usr/bin/env bash
# Builds the program for an installed access library and drives a lamp with it: the stand-in
# is built alone and installed to a temporary prefix (library and zapi.h only), the program
# is configured against it by path, then started under Xvfb, where one key press on the
# luminance slider must turn the lamp white, as the stand-in's control channel reports, and
# glimberry-ctl must set the lamp's colour through the running program and read it on its
# own once the program has ended; a failed start must end with status 1 once its box is
# closed.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$PWD/build/access-library
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

echo "access-library: the stand-in alone, installed to $prefix"
cmake -S scripts/stand-in-library -B "$work/stand-in" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/stand-in"
cmake --install "$work/stand-in" --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name 'libzapi.so' -print -quit)
[ -n "$library" ] && [ -f "$prefix/include/zapi.h" ] || { echo "access-library: install incomplete" >&2; exit 1; }
if find "$prefix" -name 'zapi_sim.h' | grep -q .; then
  echo "access-library: the installed library must not bring the simulation's header" >&2; exit 1
fi

echo "access-library: the program against $library"
cmake -S . -B "$work/program" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGLIMBERRY_ACCESS_LIBRARY="$library" -DGLIMBERRY_ACCESS_INCLUDE_DIR="$prefix/include" >/dev/null
cmake --build "$work/program" --target glimberry glimberry-ctl
# Nothing of the stand-in's sources may be in reach of the program's build.
if grep -q 'platform/zapi' "$work/program/compile_commands.json"; then
  echo "access-library: the program was built with the stand-in's sources in reach" >&2; exit 1
fi
for binary in app/glimberry tools/glimberry-ctl; do
  if ! ldd "$work/program/$binary" | grep -q "$library"; then
    echo "access-library: $binary does not use $library" >&2; ldd "$work/program/$binary" >&2; exit 1
  fi
done

# The lamp's colour is read through the stand-in's control channel with the zapi-sim tool.
cmake --preset default >/dev/null
cmake --build --preset default --target zapi-sim >/dev/null
tool=$PWD/build/default/tools/zapi-sim

run=$work/run
mkdir -p -m 0700 "$run" "$run/control"
export XDG_RUNTIME_DIR=$run ZAPI_SIM_STATE=none ZAPI_SIM_CONTROL=$run/control/zapi-sim.sock
export ZAPI_SIM_DEVICES='lamp:ZHUELMP1-0ACC5:desk'
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

xvfb-run -a -s "-screen 0 640x400x24" bash -c '
  set -euo pipefail
  program=$1 tool=$2 log=$3 ctl=$4
  lamp() { "$tool" list | grep -A2 "^ZHUELMP1-0ACC5 "; }
  "$program" >"$log" 2>&1 & pid=$!
  trap "kill $pid 2>/dev/null || true" EXIT
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "^Glimberry control$" | head -n 1 || true)
  [ -n "$window" ] || { echo "access-library: no window" >&2; exit 1; }
  # The window names its icon for the window system.
  icon=$(xprop -id "$window" _NET_WM_ICON)
  case $icon in *"Icon ("*) ;; *) echo "access-library: the window has no icon: $icon" >&2; exit 1 ;; esac
  echo "access-library: before:"; lamp
  # The luminance slider at its end: white, whatever hue and saturation the lamp had.
  xdotool windowfocus --sync "$window"
  xdotool mousemove --window "$window" 200 143 click 1
  sleep 0.3
  xdotool key --window "$window" End
  white="LED 1  now #FFFFFF*LED 2  now #FFFFFF"
  for _ in $(seq 1 50); do
    after=$(lamp)
    case $after in *$white*) break ;; esac
    sleep 0.1
  done
  echo "access-library: after:"; echo "$after"
  case $after in
    *$white*) ;;
    *) echo "access-library: the lamp did not take the colour" >&2; cat "$log" >&2; exit 1 ;;
  esac
  # A script through the running program: the lamp goes dark.
  "$ctl" set desk off
  for _ in $(seq 1 50); do
    after=$(lamp)
    case $after in *"LED 1  now #000000"*"LED 2  now #000000"*) break ;; esac
    sleep 0.1
  done
  case $after in
    *"LED 1  now #000000"*"LED 2  now #000000"*) ;;
    *) echo "access-library: glimberry-ctl did not set the colour: $after" >&2; exit 1 ;;
  esac
  kill "$pid"; wait "$pid" 2>/dev/null || true
  # On its own, with no program running: the bus it reaches itself.
  listed=$("$ctl" list) || { echo "access-library: glimberry-ctl list failed" >&2; exit 1; }
  echo "$listed"
  case $listed in *"ZHUELMP1-0ACC5  desk"*) ;; *) echo "access-library: no lamp listed" >&2; exit 1 ;; esac

  # A failed start: the box, closed with Return, and the program ends with status 1.
  ZAPI_SIM_DEVICES="lamp" "$program" >"$log" 2>&1 & pid=$!
  box=$(timeout 20 xdotool search --sync --onlyvisible --name "^Error$" | head -n 1 || true)
  [ -n "$box" ] || { echo "access-library: no start-up error box" >&2; cat "$log" >&2; exit 1; }
  xdotool windowfocus --sync "$box"
  sleep 0.3
  xdotool key Return
  status=0
  timeout 20 tail --pid="$pid" -f /dev/null || true
  wait "$pid" || status=$?
  [ "$status" -eq 1 ] || { echo "access-library: a failed start ended with status $status" >&2; exit 1; }
  echo "access-library: a failed start ended with status 1"
' check "$work/program/app/glimberry" "$tool" "$work/program.log" "$work/program/tools/glimberry-ctl"
echo "access-library: the program built for an installed access library drove the lamp"
