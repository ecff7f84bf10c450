#!/usr/bin/env bash
# The manual page renders without a single warning.
set -euo pipefail
page=$1
warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff warns about $page:"; echo "$warnings"; exit 1
fi
if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "man warns about $page:"; echo "$warnings"; exit 1
    fi
fi
# Every section a reader looks for is there.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS SAFETY EXAMPLES \
               "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?$" "$page" || { echo "no $section section"; exit 1; }
done
echo "manual page clean"
