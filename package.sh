#!/usr/bin/env bash
# Installs what is missing, builds Pelvaro (Release, the program alone) and makes its Debian package,
# pelvaro_<version>-1_<arch>.deb, in this folder. Install it with: apt install ./pelvaro_*.deb
# Its time stamps are the date of the Debian changelog's latest entry (SOURCE_DATE_EPOCH), so two builds
# of one commit give the same file, byte for byte.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_packages build package
scripts/build-package.sh build/package .
ls pelvaro_*.deb
