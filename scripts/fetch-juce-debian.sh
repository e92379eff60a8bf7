#!/usr/bin/env bash
# Fetches JUCE 8 as Debian's trixie source package and unpacks it into .deps/juce.
# The machine's own apt configuration is left untouched: a private sources list,
# state and cache live under .deps/apt, and the mirror is whatever this machine's
# apt sources already point at.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/.deps/juce"
version="8.0.6"

if [ -f "$dest/CMakeLists.txt" ] && grep -q "$version" "$dest/.halvo-juce-version" 2>/dev/null; then
    echo "JUCE $version already in $dest"
    exit 0
fi

mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' "$f")
    [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
             | awk '$1 ~ /^deb(-src)?$/ { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|ftp|file):.*\/debian\/?$/) { print $i; exit } }' | head -n 1)
fi
if [ -z "$mirror" ]; then
    echo "error: no Debian mirror found in this machine's apt sources" >&2
    exit 1
fi

apt="$root/.deps/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/src"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb-src [signed-by=$keyring] ${mirror%/} trixie main" > "$apt/sources.list"

aptopts=(
    -o "Dir::Etc::SourceList=$apt/sources.list"
    -o "Dir::Etc::SourceParts=-"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache"
    -o "Dir::State::Status=/var/lib/dpkg/status"
    -o "APT::Sandbox::User=root"
)

apt-get "${aptopts[@]}" update
(cd "$apt/src" && rm -rf juce* && apt-get "${aptopts[@]}" --download-only source juce)
dsc=$(ls "$apt/src"/juce_*.dsc | head -n 1)
case "$(basename "$dsc")" in
    juce_${version}*) ;;
    *) echo "error: expected JUCE $version from trixie, got $(basename "$dsc")" >&2; exit 1 ;;
esac
(cd "$apt/src" && dpkg-source --no-check -x "$dsc" unpacked)

rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$apt/src/unpacked" "$dest"
rm -rf "$apt/src"
basename "$dsc" > "$dest/.halvo-juce-version"
echo "JUCE unpacked into $dest ($(basename "$dsc"))"
