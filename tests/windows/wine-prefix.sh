#!/bin/sh
# Usage: wine-prefix.sh start|stop WINE64
# start: creates the Wine prefix named by WINEPREFIX unless it exists, quietly
#        (the first start of Wine takes seconds), and leaves its server running
#        for the tests that follow.
# stop:  stops the prefix's server, so that no process outlives the tests.
set -eu
action=$1
wine=$2
wineserver=$(dirname "$wine")/wineserver
: "${WINEPREFIX:?}"

case $action in
  start)
    # The server writes the registry files later; this file says wineboot ended well.
    ready=$WINEPREFIX/.created
    if [ ! -f "$ready" ]; then
      mkdir -p "$WINEPREFIX"
      if ! "$wine" wineboot --init > "$WINEPREFIX.log" 2>&1; then
        echo "could not create the Wine prefix $WINEPREFIX:"
        cat "$WINEPREFIX.log"
        exit 1
      fi
      touch "$ready"
      echo "created the Wine prefix $WINEPREFIX"
    fi
    # A server still running (wineboot's) ends first; then one starts that
    # stays up until stop, so that each test program starts at once.
    "$wineserver" --wait
    "$wineserver" --persistent < /dev/null > /dev/null 2>&1
    # Wine's own background processes start with the first program; started
    # here, they hold no test's output open.
    "$wine" cmd /c exit < /dev/null > /dev/null 2>&1
    ;;
  stop)
    "$wineserver" --kill 2> /dev/null || true
    ;;
esac
