#!/bin/sh
# Sets up, builds and starts the installed tree build/dist/quenda.
# Arguments are handed to quenda.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/dist/quenda "$@"
