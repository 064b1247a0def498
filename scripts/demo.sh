#!/usr/bin/env bash
# Generates a small tagged audiobook chapter with FFmpeg (an M4B with title, artist, album,
# genre, an HTML description with Chinese credit lines and an embedded cover) and shows,
# through vornelle-invoke, what the host gets from the plugin for it.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lay the plugin out the way a host installs it: its own directory, with FFmpeg in a provider
# directory beside it, where the plugin looks for the tool.
mkdir -p "$work/plugins/vornelle" "$work/plugins/brellomix-ffmpeg/bin"
cp "$build/libvornelle.so" "$work/plugins/vornelle/"
ln -s "$(command -v ffmpeg)" "$work/plugins/brellomix-ffmpeg/bin/ffmpeg"
ln -s "$(command -v ffprobe)" "$work/plugins/brellomix-ffmpeg/bin/ffprobe"
invoke_tool="$build/vornelle-invoke"
invoke() { "$invoke_tool" --library "$work/plugins/vornelle/libvornelle.so" "$@"; }
mkdir -p "$work/books"
book="$work/books/01 - Chapter One.m4a"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

ff -f lavfi -i "color=c=0x3060a0:s=320x320:d=1" -frames:v 1 "$work/art.jpg"
ff -f lavfi -i "sine=frequency=330:duration=5" -i "$work/art.jpg" -map 0:a -map 1:v \
  -c:a aac -b:a 64k -c:v copy -disposition:v:0 attached_pic \
  -metadata title="第一章 Chapter One" -metadata artist="" -metadata album="The Demo Book" \
  -metadata genre="Audiobook" \
  -metadata comment="<p>A short demonstration book.</p><p>作者：张三</p><p>演播：王五，李四</p>" "$book"

show() {
  printf '\n$ vornelle-invoke %s '"'"'%s'"'"'\n' "$1" "$2"
  invoke "$1" "$2" || true
}
show detect "{\"file_path\":\"$book\"}"
show extract_metadata "{\"file_path\":\"$book\",\"extract_cover\":true}"
printf '\n(cover files beside the book: %s)\n' "$(cd "$work/books" && ls cover.* 2>/dev/null | tr '\n' ' ')"
show write_metadata "{\"file_path\":\"$book\",\"title\":\"Chapter One (edited)\",\"genre\":\"Spoken Word\"}"
show extract_metadata "{\"file_path\":\"$book\",\"extract_cover\":false}"
show get_stream_url "{\"file_path\":\"$book\",\"transcode\":\"mp3\",\"seek\":\"1\"}"

# Run the stream command the way a host would and check that it yields playable MP3.
command_json=$(invoke get_stream_url "{\"file_path\":\"$book\",\"transcode\":\"mp3\"}" || true)
if printf '%s' "$command_json" | /usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)["command"]' 2>/dev/null; then
  mapfile -t argv < <(printf '%s' "$command_json" | /usr/bin/python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["command"]))')
  # 2 seconds of 128 kbit/s MP3 are 32000 bytes.
  "${argv[@]}" 2>/dev/null | head -c 32000 > "$work/stream.mp3" || true
  printf '\nFirst 2 seconds of the stream, as ffprobe sees them: '
  ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$work/stream.mp3" || true
fi
show get_metadata_read_size '{}'
show get_decryption_plan '{}'
