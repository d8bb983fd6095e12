#!/bin/sh
# A program's manual page, made from its --help and --version with help2man, with the
# sections of INCLUDE and, with "commands", the --help of each command that its --help
# lists under "Commands:", under COMMANDS; compressed as Debian wants it:
#   manpage.sh PROGRAM SUMMARY INCLUDE OUT.1.gz [commands]
set -eu
program=$1 summary=$2 include=$3 out=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$include" "$work/include.h2m"
if [ "${5:-}" = commands ]; then
  printf '[COMMANDS]\n' >>"$work/include.h2m"
  for command in $("$program" --help | awk '/^Commands:/ { listed = 1; next } listed && /^$/ { exit } listed { print $1 }'); do
    printf '.SS %s\n.nf\n' "$command" >>"$work/include.h2m"
    # Verbatim, with what roff would take as its own escaped.
    "$program" "$command" --help | sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/' >>"$work/include.h2m"
    printf '.fi\n' >>"$work/include.h2m"
  done
fi
help2man --no-info --name "$summary" --include "$work/include.h2m" --output "$work/page.1" "$program"
gzip -9 --no-name --stdout "$work/page.1" >"$out"
