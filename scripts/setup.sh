#!/bin/bash
# Installs what the build and the tests need on Debian or Ubuntu, when it is missing.
# Run as root, or with sudo available; does nothing when everything is there.
set -euo pipefail

packages=(ca-certificates clang-format-14 cmake ninja-build g++ googletest g++-mingw-w64-x86-64-posix mingw-w64-tools clang lld llvm wine64 wine locales
          clang-14 libclang-rt-14-dev nlohmann-json3-dev)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The German-locale test needs the Linux locale that Wine maps to its user locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
