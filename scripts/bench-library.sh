#!/usr/bin/env bash
# Generates the benchmark library with FFmpeg into OUTDIR:
#   mp3/NNN/chapter.mp3  10-minute chapters, 64 kbit/s, ID3v2.3 title/artist/album and an
#                        attached ~300 KB JPEG picture
#   flac/NNN/track.flac  10 minutes, a PICTURE block with the same JPEG
#   opus/NNN/track.opus  10 minutes, a METADATA_BLOCK_PICTURE comment with the same JPEG
#   vorbis/NNN/track.ogg 10 minutes of Vorbis, the same picture comment
#   m4b/faststart-NNN/book.m4b, m4b/moovlast-NNN/book.m4b
#                        2-hour books with covr and a long HTML description (comment),
#                        moov before and after the media data
#   m4b/cover15m-NNN/book.m4b, m4b/cover10k-NNN/book.m4b
#                        the same book (moov last) with a 15 MB and a 10 KB cover
#   m4b/desc1m-NNN/book.m4b
#                        the same book (moov last) with a 1 MB HTML description
#   .write/              the write benchmark's sources (no audio extension, so no scan picks
#                        them up): a 20-hour M4B moov first and moov last, a 2-hour M4B with a
#                        1 MB cover, copied by write_bench before each edit
# Every file sits in a directory of its own, so that a first scan writes one cover file per
# audio file. One file of each kind is encoded; the others are stream copies with their own
# tags. The encoded originals sit in OUTDIR/.base under names that no audio scan picks up.
# Idempotent: files that already exist are kept.
# Usage: scripts/bench-library.sh OUTDIR [SCALE]   (SCALE 1 = 200 files of each short kind
# and 3 books of each M4B layout; 0.05 = 10 files and 1 book each)
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [SCALE]" >&2
  exit 2
fi
out=$1
scale=${2:-1}
count=$(awk -v s="$scale" 'BEGIN { n = int(200 * s + 0.5); print (n < 1 ? 1 : n) }')
books=$(awk -v s="$scale" 'BEGIN { n = int(3 * s + 0.5); print (n < 1 ? 1 : n) }')

mkdir -p "$out/.base"
base=$out/.base
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Writes a file atomically: the command writes to a temporary name in the same directory,
# which is renamed into place only when it succeeded, so an interrupted run leaves no
# half-written file that a later run would keep.
produce() {
  local target=$1
  shift
  [ -e "$target" ] && return 0
  mkdir -p "$(dirname "$target")"
  local tmp
  tmp="$(dirname "$target")/.tmp-$(basename "$target")"
  "$@" "$tmp"
  mv -f "$tmp" "$target"
}

be32() {
  # shellcheck disable=SC2059 # the inner printf builds the escapes the outer one writes
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)))"
}

# The FLAC picture block of an Ogg METADATA_BLOCK_PICTURE comment: front cover, JPEG,
# 1000x1000, 24 bits.
picture_block() {
  local image=$1 mime="image/jpeg" size
  size=$(stat -c %s "$image")
  {
    be32 3
    be32 ${#mime}
    printf '%s' "$mime"
    be32 0
    be32 1000
    be32 1000
    be32 24
    be32 0
    be32 "$size"
    cat "$image"
  }
}

# An FFmpeg metadata file: one key=value line per pair, with = ; # \ escaped. Texts too long
# for one command-line argument (a 400 KB base64 picture) go through such a file.
ffmetadata() {
  echo ";FFMETADATA1"
  while [ $# -ge 2 ]; do
    printf '%s=%s\n' "$1" "$(printf '%s' "$2" | sed -e 's/[\\=;#]/\\&/g')"
    shift 2
  done
}

# make_cover SIDE QUALITY NOISE TARGET: a noisy test picture, which JPEG cannot shrink much.
make_cover() { ff -f lavfi -i "testsrc2=s=$1x$1:d=1,noise=alls=$3:allf=t" -frames:v 1 -q:v "$2" -f mjpeg "$4"; }
produce "$base/cover.jpg" make_cover 1000 10 40
produce "$base/cover-15m.jpg" make_cover 4000 1 100
produce "$base/cover-1m.jpg" make_cover 1400 4 30
produce "$base/cover-10k.jpg" make_cover 140 5 30
cover=$base/cover.jpg

tone() { echo "sine=frequency=$1:duration=600:sample_rate=$2"; }

make_mp3() {
  ff -f lavfi -i "$(tone 220 44100)" -i "$cover" -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -ac 1 \
    -c:v copy -disposition:v attached_pic -metadata:s:v title="Cover" -metadata:s:v comment="Cover (front)" \
    -id3v2_version 3 -write_xing 1 -f mp3 "$1"
}
make_flac() {
  ff -f lavfi -i "$(tone 330 44100)" -i "$cover" -map 0:a -map 1:v -c:a flac -ac 1 \
    -c:v copy -disposition:v attached_pic -metadata:s:v comment="Cover (front)" -f flac "$1"
}
make_opus() {
  picture_block "$cover" | base64 -w0 >"$base/picture.b64"
  ffmetadata METADATA_BLOCK_PICTURE "$(cat "$base/picture.b64")" >"$base/opus-picture.txt"
  ff -f lavfi -i "$(tone 440 48000)" -i "$base/opus-picture.txt" -map 0:a -map_metadata 1 \
    -c:a libopus -b:a 32k -ac 1 -f opus "$1"
}
make_vorbis() {
  ff -f lavfi -i "$(tone 350 44100)" -i "$base/opus-picture.txt" -map 0:a -map_metadata 1 \
    -c:a libvorbis -b:a 48k -ac 1 -f ogg "$1"
}
make_m4a() { ff -f lavfi -i "$(tone 260 44100)" -c:a aac -b:a 64k -ac 1 -f ipod "$1"; }
produce "$base/mp3.source" make_mp3
produce "$base/flac.source" make_flac
produce "$base/opus.source" make_opus
produce "$base/vorbis.source" make_vorbis
produce "$base/m4a.source" make_m4a

# description TITLE [PARAGRAPHS]: an HTML book description, 11 KB with the default 60
# paragraphs.
description() {
  local i
  printf '<div class="book"><h1>%s</h1>' "$1"
  for i in $(seq 1 "${2:-60}"); do
    printf '<p>Part %d. The <b>lighthouse keeper</b> kept a log of every ship that passed, ' "$i"
    printf 'and of the weather, the tides and the <i>small events</i> of the island; this is that log, read aloud.</p>'
  done
  printf '<p>作者：Mara Vell<br/>演播：Tomas Lind</p></div>'
}

# copy_with_tags SOURCE TITLE ALBUM FORMAT [MUXER OPTION...] TARGET
copy_with_tags() {
  local source=$1 title=$2 album=$3 format=$4 target=${*: -1}
  local options=("${@:5:$#-5}")
  ff -i "$source" -map 0 -c copy -map_metadata 0 "${options[@]}" \
    -metadata title="$title" -metadata artist="Mara Vell" -metadata album="$album" -f "$format" "$target"
}

# FFmpeg reads the picture comment as a picture stream that its Ogg muxer cannot write, so the
# copy takes the audio alone and the comment again from the metadata file.
# copy_ogg SOURCE_NAME FORMAT TITLE ALBUM TARGET
copy_ogg() {
  ff -i "$base/$1.source" -i "$base/opus-picture.txt" -map 0:a -map_metadata 1 -c copy \
    -metadata title="$3" -metadata artist="Mara Vell" -metadata album="$4" -f "$2" "$5"
}

for i in $(seq -f %03g 1 "$count"); do
  produce "$out/mp3/$i/chapter.mp3" copy_with_tags "$base/mp3.source" "Chapter $i" "The Lighthouse Log" \
    mp3 -id3v2_version 3 -write_xing 1
  produce "$out/flac/$i/track.flac" copy_with_tags "$base/flac.source" "Track $i" "Harbour Songs" flac
  produce "$out/opus/$i/track.opus" copy_ogg opus opus "Episode $i" "Tide Tables"
  produce "$out/vorbis/$i/track.ogg" copy_ogg vorbis ogg "Part $i" "Fog Signals"
done

# make_book TITLE [MUXER OPTION...] TARGET; BOOK_COVER, BOOK_PARAGRAPHS, BOOK_SOURCE and
# BOOK_LOOPS (times the 10-minute source is played, 12 = 2 hours) change the defaults.
make_book() {
  local title=$1 target=${*: -1}
  local layout=("${@:2:$#-2}")
  ffmetadata title "$title" artist "Mara Vell" album "$title" genre "Audiobook" \
    comment "$(description "$title" "${BOOK_PARAGRAPHS:-60}")" >"$target.txt"
  ff -stream_loop $((${BOOK_LOOPS:-12} - 1)) -i "${BOOK_SOURCE:-$base/m4a.source}" -i "${BOOK_COVER:-$cover}" \
    -i "$target.txt" -map 0:a -map 1:v -map_metadata 2 -c copy -disposition:v attached_pic "${layout[@]}" \
    -f ipod "$target"
  rm -f "$target.txt"
}
for i in $(seq -f %03g 1 "$books"); do
  produce "$out/m4b/faststart-$i/book.m4b" make_book "Book $i (moov first)" -movflags +faststart
  produce "$out/m4b/moovlast-$i/book.m4b" make_book "Book $i (moov last)"
  BOOK_COVER=$base/cover-15m.jpg produce "$out/m4b/cover15m-$i/book.m4b" make_book "Book $i (15 MB cover)"
  BOOK_COVER=$base/cover-10k.jpg produce "$out/m4b/cover10k-$i/book.m4b" make_book "Book $i (10 KB cover)"
  # 5600 paragraphs of about 190 bytes: a 1 MB description.
  BOOK_PARAGRAPHS=5600 produce "$out/m4b/desc1m-$i/book.m4b" make_book "Book $i (1 MB description)"
done

# The write benchmark's sources. The 20-hour books play a 10-minute 24 kbit/s source 120
# times (about 220 MB each); stream copies, so they take seconds.
write=$out/.write
make_m4a_low() { ff -f lavfi -i "$(tone 270 22050)" -c:a aac -b:a 24k -ac 1 -f ipod "$1"; }
produce "$base/m4a-low.source" make_m4a_low
BOOK_SOURCE=$base/m4a-low.source BOOK_LOOPS=120 produce "$write/20h-moovlast.source" make_book "Long book (moov last)"
BOOK_SOURCE=$base/m4a-low.source BOOK_LOOPS=120 produce "$write/20h-moovfirst.source" make_book \
  "Long book (moov first)" -movflags +faststart
BOOK_COVER=$base/cover-1m.jpg produce "$write/cover1m.source" make_book "Book (1 MB cover)"
produce "$write/mp3.source" cp "$base/mp3.source"
exit 0
