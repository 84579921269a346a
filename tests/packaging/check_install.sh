#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks it as a desktop would
# see it: the menu entry, icons and AppStream data are valid and point at
# what is installed, the manual pages and completion are there, and the
# installed programs run from the prefix, also after it is moved.
#   check_install.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
need() { command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (scripts/install-deps installs it)" >&2; exit 1; }; }
need desktop-file-validate
need appstreamcli

prefix=$work/a
cmake --install "$build" --prefix "$prefix" >/dev/null

for path in bin/brenvik-studio bin/brenvik-agent \
    share/brenvik-studio/assets/styles.qss share/brenvik-studio/assets/icon.png \
    share/brenvik-studio/templates/python_cli \
    share/man/man1/brenvik-studio.1.gz share/man/man1/brenvik-agent.1.gz \
    share/bash-completion/completions/brenvik-agent; do
    [[ -e $prefix/$path ]] || fail "not installed: $path"
done

# The menu entry: valid, and naming the installed program and icon.
desktop=$prefix/share/applications/brenvik-studio.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
field() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(field Exec) == "brenvik-studio %F" ]] || fail "Exec is '$(field Exec)'"
[[ -x $prefix/bin/$(field TryExec) ]] || fail "TryExec names no installed program"
[[ $(field Categories) == *"Development;IDE;"* ]] || fail "Categories are '$(field Categories)'"
# X11 names the window's class instance after the program it runs.
[[ $(field StartupWMClass) == "$(field TryExec)" ]] || fail "StartupWMClass '$(field StartupWMClass)' is not the program"
for key in Name GenericName Comment Keywords; do
    [[ -n $(field "$key") ]] || fail "the desktop entry has no $key"
done

# PNG width and height are the big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*2^24+$2*2^16+$3*2^8+$4, $5*2^24+$6*2^16+$7*2^8+$8 }'; }
for size in 48 64 128 256 512; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$(field Icon).png
    if [[ ! -f $icon ]]; then
        fail "no ${size}px icon named $(field Icon)"
    elif [[ $(png_size "$icon") != "${size}x${size}" ]]; then
        fail "the ${size}px icon is $(png_size "$icon")"
    fi
done

# AppStream: valid, launching the installed entry, released as this version.
metainfo=("$prefix"/share/metainfo/*.metainfo.xml)
[[ -f ${metainfo[0]} ]] || fail "no AppStream metainfo installed"
appstreamcli validate --no-net "${metainfo[0]}" >/dev/null || {
    appstreamcli validate --no-net "${metainfo[0]}" >&2 || true
    fail "appstreamcli rejects the metainfo"
}
grep -q '<launchable type="desktop-id">brenvik-studio.desktop</launchable>' "${metainfo[0]}" ||
    fail "the metainfo does not launch brenvik-studio.desktop"

for page in brenvik-studio brenvik-agent; do
    gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -qi "^\.TH $page " || fail "$page.1.gz is no manual page"
done

# The installed programs, from where they are: the window names the shipped
# files of its own prefix, and completion offers the agent's options.
check_programs() {
    local prefix=$1 out
    out=$("$prefix/bin/brenvik-studio" --version) || fail "brenvik-studio --version failed in $prefix"
    version=$(sed -n '1s/^Brenvik Studio Qt //p' <<<"$out")
    [[ -n $version ]] || fail "brenvik-studio --version says '$out'"
    [[ $(sed -n 2p <<<"$out") == "Shipped files: $prefix/share/brenvik-studio" ]] ||
        fail "the program in $prefix looks for its files elsewhere: '$out'"
    out=$("$prefix/bin/brenvik-agent" --help) || fail "brenvik-agent --help failed in $prefix"
    [[ $out == "Usage: brenvik-agent"* ]] || fail "brenvik-agent --help says '$out'"
    out=$(bash -c 'source "$1/share/bash-completion/completions/brenvik-agent"
        COMP_WORDS=("$1/bin/brenvik-agent" --list-s); COMP_CWORD=1; _brenvik_agent; echo "${COMPREPLY[*]}"' _ "$prefix")
    [[ $out == "--list-sessions" ]] || fail "completing --list-s gives '$out'"
}
check_programs "$prefix"
grep -q "<release version=\"$version\"" "${metainfo[0]}" || fail "the metainfo has no release $version"

mv "$prefix" "$work/moved"
check_programs "$work/moved"

exit $((failures > 0))
