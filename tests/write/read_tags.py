"""Prints the tag of an audio file as the write tests check it, read by mutagen.

usage: read_tags.py FILE KIND   (KIND: id3v2, vorbis, mp4, ape)
Output: one JSON object with title, artist, album, genre, comment (null when absent),
pictures [{type, mime, data (hex)}] in tag order, and keys (every item key of the tag).
"""
import json
import sys

import mutagen
from mutagen.apev2 import APEv2
from mutagen.flac import FLAC, Picture
from mutagen.id3 import ID3

path, kind = sys.argv[1], sys.argv[2]
out = {"title": None, "artist": None, "album": None, "genre": None, "comment": None,
       "pictures": [], "keys": []}

if kind == "id3v2":
    try:
        tags = ID3(path, load_v1=False)  # an ID3v1 tag must not fill in missing frames
    except mutagen.id3.ID3NoHeaderError:
        tags = mutagen.File(path).tags  # WAV and AIFF hold the tag in a chunk
    out["version"] = tags.version[1]
    for field, frame in (("title", "TIT2"), ("artist", "TPE1"), ("album", "TALB"), ("genre", "TCON")):
        frames = tags.getall(frame)
        if frames:
            out[field] = frames[0].text[0] if frames[0].text else ""
    comments = [c for c in tags.getall("COMM") if c.desc == ""]
    if comments:
        out["comment"] = comments[0].text[0] if comments[0].text else ""
        out["comment_lang"] = comments[0].lang
    for apic in tags.getall("APIC"):
        out["pictures"].append({"type": int(apic.type), "mime": apic.mime, "data": apic.data.hex()})
    out["keys"] = sorted(tags.keys())
elif kind == "vorbis":
    f = mutagen.File(path)
    tags = f.tags
    for field in ("title", "artist", "album", "genre", "comment"):
        values = tags.get(field)
        if values:
            out[field] = values[0]
    pictures = list(getattr(f, "pictures", []))
    for b64 in tags.get("metadata_block_picture", []):
        import base64
        pictures.append(Picture(base64.b64decode(b64)))
    for p in pictures:
        out["pictures"].append({"type": int(p.type), "mime": p.mime, "data": p.data.hex()})
    out["keys"] = sorted(k.lower() for k in tags.keys())
elif kind == "mp4":
    tags = mutagen.File(path).tags
    for field, key in (("title", "\xa9nam"), ("artist", "\xa9ART"), ("album", "\xa9alb"),
                       ("genre", "\xa9gen"), ("comment", "\xa9cmt")):
        if key in tags:
            out[field] = tags[key][0]
    # mutagen reports every covr data type other than PNG as JPEG: take the types from the bytes.
    raw = open(path, "rb").read()
    formats = []
    at = raw.find(b"covr")
    if at >= 4:
        end = at - 4 + int.from_bytes(raw[at - 4:at], "big")
        child = at + 4
        while child + 12 <= end:
            size = int.from_bytes(raw[child:child + 4], "big")
            if raw[child + 4:child + 8] == b"data":
                formats.append(int.from_bytes(raw[child + 9:child + 12], "big"))
            child += max(size, 8)
    for index, cover in enumerate(tags.get("covr", [])):
        code = formats[index] if index < len(formats) else -1
        out["pictures"].append({"type": 3, "mime": "format %d" % code, "data": bytes(cover).hex()})
    out["keys"] = sorted(tags.keys())
elif kind == "ape":
    tags = APEv2(path)
    for field in ("title", "artist", "album", "genre", "comment"):
        if field in tags:
            out[field] = str(tags[field])
    for key in tags.keys():
        if key.lower().startswith("cover art"):
            value = tags[key].value
            out["pictures"].append({"type": key, "mime": "", "data": value[value.index(b"\0") + 1:].hex()})
    out["keys"] = sorted(tags.keys())
print(json.dumps(out))
