#!/bin/sh
# Writes the velkio tool's manual page, velkio(1), from its own help: the
# main --help and --version by help2man, and each subcommand's --help as a
# section of its own. Compressed as Debian installs manual pages.
#   make-manpage.sh OUTPUT.1.gz TOOL [EMULATOR...]
# EMULATOR, where given, is the command that runs TOOL (a build for another
# architecture: qemu-i386).
set -eu
output=$1
tool=$2
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# help2man runs the program it is given: a wrapper runs the tool, through the
# emulator where there is one, and names it velkio.
cat >"$work/velkio" <<WRAPPER
#!/bin/sh
exec $* "$tool" "\$@"
WRAPPER
chmod +x "$work/velkio"

# The list ends at its first blank line (the exit statuses follow it).
subcommands=$("$work/velkio" --help | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
[ -n "$subcommands" ] || { echo "no subcommands in the tool's help" >&2; exit 1; }
{
  echo '[SUBCOMMANDS]'
  echo 'Each subcommand takes the options above as well as its own.'
  for subcommand in $subcommands; do
    echo '.SS "velkio '"$subcommand"'"'
    echo '.nf'
    # Lines that start with a dot or quote would read as requests.
    "$work/velkio" "$subcommand" --help | sed 's/\\/\\e/g; s/^\([.'"'"']\)/\\\&\1/'
    echo '.fi'
  done
  echo '[ENVIRONMENT]'
  echo '.TP'
  echo '.B VELKIO_LIBDIR'
  echo 'The directory to load libvelkio.so.1 and libvelkio-sim.so.1 from, in place of the'
  echo "loader's search path."
  echo '.TP'
  echo '.B COLUMNS'
  echo 'The width of the charts of --plot.'
  echo '[SEE ALSO]'
  echo 'The headers velkio.h and velkio_sim.h describe every function of the libraries.'
} >"$work/include"

help2man --no-info --section 1 --source velkio \
  --name 'drive the Velk analog and digital I/O board from the command line' \
  --include "$work/include" --output "$work/velkio.1" "$work/velkio"
gzip -9n <"$work/velkio.1" >"$output.tmp"
mv "$output.tmp" "$output"
