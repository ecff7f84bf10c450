#!/usr/bin/env bash
# The bash completion offers the options, and file names where a name is due.
set -euo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch "in file.txt" in2.txt out.txt
mkdir folder
# shellcheck source=/dev/null
source "$completion"

failures=0
# expect "WORDS" "REPLIES": completes the last of WORDS (an empty last word is written as
# a trailing blank) and compares the sorted replies, each in brackets.
expect() {
    local -a words
    read -r -a words <<<"$1"
    [[ $1 == *" " ]] && words+=("")
    COMP_WORDS=(kelvarin "${words[@]}")
    COMP_CWORD=${#words[@]}
    # compopt refuses to run outside a completion that bash started: its failure is ignored.
    set +e
    _kelvarin 2>/dev/null
    set -e
    local got=
    if ((${#COMPREPLY[@]})); then
        got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | sed 's/.*/[&]/' | tr -d '\n')
    fi
    if [ "$got" != "$2" ]; then
        echo "FAIL: kelvarin $1<Tab> gives '$got', not '$2'"
        failures=$((failures + 1))
    fi
}

all_options='[--help][--version][-I][-K][-O][-S][-T][-h][-q]'
later_options='[-I][-K][-O][-S][-T][-q]'
expect " " "$all_options"
expect "-" "$all_options"
expect "--h" "[--help]"
expect "-S " "$later_options"
expect "-S --" ""
expect "-I " "[folder][in file.txt][in2.txt][out.txt]"
expect "-I in" "[in file.txt][in2.txt]"
expect "-i o" "[out.txt]"
expect "-S -O f" "[folder]"
expect "-qSo o" "[out.txt]"
expect "-Iin" "[-Iin file.txt][-Iin2.txt]"
expect "-KSOou" "[-KSOout.txt]"
# The rest of a group after its name letter is the name: the next word is an option again.
expect "-IKT " "$later_options"
expect "-I in2.txt -O out.txt " "$later_options"
((failures == 0)) || exit 1
echo "bash completion checked"
