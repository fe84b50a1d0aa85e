#!/usr/bin/env bash
# scripts/check-format on a scratch repository: a whole-tree check, a check
# of the lines changed since a revision, and --fix.
#   check_format.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q .
git config user.email test@example.invalid
git config user.name test
mkdir scripts
cp "$src/scripts/check-format" scripts/
cp "$src/.clang-format" .

failures=0
expect() { # expect STATUS DESCRIPTION COMMAND...
  local want=$1 what=$2 got=0
  shift 2
  "$@" >out 2>err || got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL: $what: status $got, wanted $want"
    cat out err
    failures=$((failures + 1))
  fi
}

formatted='int add(int a, int b)
{
	return a + b;
}
'
printf '%s' "$formatted" >good.c
printf 'int  sub(int a,int b){return a-b;}\n' >bad.c
git add -A && git commit -qm base

expect 1 "an unformatted file fails the whole-tree check" scripts/check-format
grep -q bad.c err || { echo "FAIL: the report names bad.c"; failures=$((failures + 1)); }
expect 0 "nothing changed since HEAD" scripts/check-format --since HEAD

# A formatted change next to old unformatted code passes --since.
printf '%s\nint twice(int a)\n{\n\treturn 2 * a;\n}\n' "$formatted" >good.c
expect 0 "a formatted change" scripts/check-format --since HEAD
git commit -qam formatted

printf 'int  sub(int a,int b){return a-b;}\nint neg(int a){return -a;}\n' >bad.c
expect 1 "an unformatted change" scripts/check-format --since HEAD
git add bad.c
expect 1 "an unformatted change, staged" scripts/check-format --since HEAD
expect 0 "--fix --since formats the change" scripts/check-format --fix --since HEAD
expect 0 "after --fix --since" scripts/check-format --since HEAD
grep -q '^int  sub' bad.c || { echo "FAIL: --since --fix kept away from old lines"; failures=$((failures + 1)); }

expect 0 "--fix formats the whole tree" scripts/check-format --fix
expect 0 "after --fix" scripts/check-format
expect 2 "an unknown revision" scripts/check-format --since no-such-rev

# Shell scripts, known by their first line, go through shellcheck; other
# files, binary ones among them, do not.
# shellcheck disable=SC2016 # the scripts' own $1
printf '#!/bin/sh\necho $1\n' >tool
# shellcheck disable=SC2016 # the scripts' own $1
printf 'echo $1\n' >notes.txt
# shellcheck disable=SC2016 # the scripts' own $1
printf '\0\0#!/bin/sh\necho $1\n' >blob
git add tool notes.txt blob
expect 1 "a shell script with a finding" scripts/check-format
# shellcheck disable=SC2015 # either check failing is the failure
grep -q 'tool line 2:' out && ! grep -q 'notes.txt\|blob' out ||
  { echo "FAIL: the report names tool alone"; cat out; failures=$((failures + 1)); }
grep -q '^check-format: shellcheck finds fault' err ||
  { echo "FAIL: the report says what to do"; failures=$((failures + 1)); }
expect 1 "a shell script with a finding, since HEAD" scripts/check-format --since HEAD
expect 0 "--fix leaves the scripts alone" scripts/check-format --fix
# shellcheck disable=SC2016 # the script's own $1
printf '#!/bin/sh\n# shellcheck disable=SC2086 # words of their own\necho $1\n' >tool
expect 0 "a finding explained beside it" scripts/check-format

((failures == 0)) && echo "check-format: all cases passed"
exit $((failures != 0))
