#!/usr/bin/env bash
# Generates a small tagged audiobook chapter with FFmpeg and shows what the host gets from
# the plugin for it.
set -euo pipefail
build=${1:-build}
invoke="$build/vornelle-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
book="$work/01 - Chapter One.m4b"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=330:duration=3" \
  -c:a aac -b:a 64k -metadata title="Chapter One" -metadata artist="Demo Reader" \
  -metadata album="The Demo Book" -metadata genre="Audiobook" "$book"

show() { printf '\n$ vornelle-invoke %s %s\n' "$1" "$2"; "$invoke" "$1" "$2" || true; }
show detect "{\"file_path\":\"$book\"}"
show get_metadata_read_size '{}'
show get_decryption_plan '{}'
