#!/usr/bin/env bash
# Records the echo-test service's French greeting and goodbye with espeak-ng:
# resources/echo-greeting.wav and resources/echo-goodbye.wav, 8000 Hz mono
# 16-bit PCM, as brivox-echo reads them. Run again after changing a text.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

say() {  # say OUT TEXT
    espeak-ng -v fr -s 150 -w "$tmp/raw.wav" "$2"
    sox "$tmp/raw.wav" -r 8000 -c 1 -b 16 -e signed-integer "$1" norm -3
}

say resources/echo-greeting.wav \
    "Bonjour, ici le test d'écho de Brivox. Parlez : vous entendrez votre voix une seconde plus tard."
say resources/echo-goodbye.wav "Le test est terminé. Au revoir."
