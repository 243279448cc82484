#!/usr/bin/env bash
# Installs the build dependencies, builds the daemon and runs it in the
# foreground on port 9199.
#
# The daemon ends at once, silently and with status 0, when it cannot listen;
# so when something already listens on 9199 (the installed package's
# service, say) this script says so on standard error before starting it.
set -euo pipefail
cd "$(dirname "$0")/.."
port=9199
bash scripts/apt-install.sh --list scripts/build-deps.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build --target tessaryn-health
if [ -n "$(ss -Hltn "sport = $port")" ]; then
  echo "run-daemon.sh: port $port is already taken, so the daemon will end at once;" \
    "see who holds it with: ss -ltnp 'sport = $port'" >&2
fi
exec build/tessaryn-health
