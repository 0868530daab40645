#!/bin/bash
# The manual page reads right in any locale: no troff warnings before it,
# and each message the station shows can be found in its MESSAGES section,
# by its English meaning always and in Japanese where the page is UTF-8.
#
# usage: manual_test.sh BUILD_DIR
set -u
page=$1/docs/tallyport.1
command -v man >/dev/null || { echo "SKIP: man is not installed"; exit 77; }
[ -f "$page" ] || { echo "FAIL: no $page"; exit 1; }

messages=(
    "ポートが開けません|The port cannot be opened"
    "これ以上プログラムは開けません|No further copy of the program can be opened"
    "インスタンススロットが使えません|The instance slots cannot be used"
)
status=0
fail() {
    echo "FAIL ($1): $2"
    status=1
}

# One locale: "none" runs with no locale variable at all.
check() {
    local name=$1 japanese=$2
    shift 2
    local out err
    err=$(mktemp)
    out=$(env -i PATH="$PATH" MANWIDTH=400 MANPAGER=cat "$@" man -l "$page" 2>"$err")
    [ -s "$err" ] && fail "$name" "warnings: $(head -3 "$err")"
    rm -f "$err"
    local section
    section=$(printf '%s\n' "$out" | sed -n '/^MESSAGES/,/^[A-Z]/p')
    [ -n "$section" ] || fail "$name" "no MESSAGES section"
    local m
    for m in "${messages[@]}"; do
        case $section in *"${m#*|}"*) ;; *) fail "$name" "no \"${m#*|}\"" ;; esac
        if [ "$japanese" = yes ]; then
            case $section in *"${m%%|*}"*) ;; *) fail "$name" "no ${m%%|*}" ;; esac
        fi
    done
}

check none no
check C no LANG=C
check POSIX no LC_ALL=POSIX
check C.UTF-8 yes LANG=C.UTF-8
[ $status -eq 0 ] && echo "ok: the manual in every locale"
exit $status
