#!/usr/bin/python3
"""Reading accuracy of extract_metadata over third-party audio files.

Each file is read by the built plugin (through its two C exports, in a child process of its
own, with no ffprobe reachable, so only the tag reader speaks) and by independent readers:
mutagen for the primary tag's title, artist, album, genre and comment and for the duration,
ffprobe for the duration. Every disagreement must be listed, with its reason, in the table of
known differences; a new one fails the run, and a listed one that no longer occurs is only
reported. `--update` rewrites the table: rows that still occur keep their reasons, new rows
get a reason starting with "REVIEW:".

Runs in Debian's /usr/bin/python3, where python3-mutagen imports.
"""

import argparse
import concurrent.futures
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile

TEXT_FIELDS = ("title", "artist", "album", "genre", "comment")
FIELDS = TEXT_FIELDS + ("duration",)
DURATION_TOLERANCE = 0.05  # seconds
PLUGIN_TIMEOUT = 60  # seconds per file
FFPROBE_TIMEOUT = 60

# Extension -> (mutagen module, class for the audio properties, how the primary tag is read).
# The primary tag kind follows the container: ID3v2 for MPEG, ADTS, WAV and AIFF; APE for
# Monkey's Audio, Musepack and WavPack; Vorbis comments for FLAC and Ogg; ilst for MP4.
KINDS = {}
for ext in ("mp1", "mp2", "mp3"):
    KINDS[ext] = ("mutagen.mp3", "MP3", "id3")
KINDS["aac"] = ("mutagen.aac", "AAC", "id3")
for ext in ("aif", "aifc", "aiff", "afc"):
    KINDS[ext] = ("mutagen.aiff", "AIFF", "container")
for ext in ("wav", "wave"):
    KINDS[ext] = ("mutagen.wave", "WAVE", "container")
KINDS["ape"] = ("mutagen.monkeysaudio", "MonkeysAudio", "ape")
for ext in ("mpc", "mp+", "mpp"):
    KINDS[ext] = ("mutagen.musepack", "Musepack", "ape")
KINDS["wv"] = ("mutagen.wavpack", "WavPack", "ape")
KINDS["flac"] = ("mutagen.flac", "FLAC", "container")
KINDS["ogg"] = ("mutagen.oggvorbis", "OggVorbis", "container")
KINDS["opus"] = ("mutagen.oggopus", "OggOpus", "container")
KINDS["spx"] = ("mutagen.oggspeex", "OggSpeex", "container")
for ext in ("mp4", "m4a", "m4b", "m4p", "m4r", "m4v", "3gp"):
    KINDS[ext] = ("mutagen.mp4", "MP4", "container")

ID3_FRAMES = {"title": "TIT2", "artist": "TPE1", "album": "TALB", "genre": "TCON", "comment": "COMM"}
MP4_KEYS = {"title": "\xa9nam", "artist": "\xa9ART", "album": "\xa9alb", "genre": "\xa9gen", "comment": "\xa9cmt"}


def extension_of(path):
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[dot + 1:].lower() if dot > 0 and dot < len(name) - 1 else ""


# ---------------------------------------------------------------- the plugin, in a child


def extract_in_this_process(library, path):
    lib = ctypes.CDLL(library)
    lib.plugin_invoke.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.plugin_invoke.restype = ctypes.c_int
    lib.plugin_free.argtypes = [ctypes.c_void_p]
    params = json.dumps({"file_path": path, "extract_cover": False}).encode()
    out = ctypes.c_void_p()
    status = lib.plugin_invoke(b"extract_metadata", params, ctypes.byref(out))
    text = ctypes.string_at(out.value).decode() if out.value else ""
    if out.value:
        lib.plugin_free(out)
    return {"status": status, "result": json.loads(text) if text else None}


def extract_with_plugin(library, path, workdir):
    """Returns (record or None, failure text or None)."""
    command = [sys.executable, os.path.abspath(__file__), "--child", library, os.path.abspath(path)]
    # No initialize call and an empty working directory: the tool locator finds no ffprobe.
    env = {"PATH": "/nonexistent", "LC_ALL": "C.UTF-8"}
    try:
        done = subprocess.run(command, cwd=workdir, env=env, capture_output=True, timeout=PLUGIN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"no answer within {PLUGIN_TIMEOUT} s"
    if done.returncode != 0:
        return None, f"child exited with {done.returncode}: {done.stderr.decode(errors='replace')[-300:]}"
    answer = json.loads(done.stdout)
    if answer["status"] != 0 or not isinstance(answer["result"], dict):
        return None, f"status {answer['status']}, result {answer['result']!r}"
    record = answer["result"]
    if "format" not in record or "duration" not in record:
        return None, f"record without format or duration: {record!r}"
    return record, None


# ---------------------------------------------------------------- the oracles


def first_text(values):
    values = list(values)
    return str(values[0]) if values else None


def id3_texts(tags):
    texts = {}
    if tags is None:
        return texts
    for field, frame_id in ID3_FRAMES.items():
        frames = tags.getall(frame_id)
        if field == "comment":
            # The comment is the first COMM frame without a description: described ones
            # ("iTunNORM", "Catalog Number") are fields of their own.
            frames = [frame for frame in frames if frame.desc == ""]
        if not frames:
            continue
        texts[field] = first_text(frames[0].text) if frames[0].text else ""
    return texts


def ape_texts(tags):
    import mutagen.apev2
    texts = {}
    if tags is None:
        return texts
    for field in TEXT_FIELDS:
        value = tags.get(field.capitalize())
        if value is None or value.kind != mutagen.apev2.TEXT:
            continue
        texts[field] = first_text(value) if len(list(value)) else ""
    return texts


def container_texts(audio):
    import mutagen.id3
    import mutagen.mp4
    tags = audio.tags
    if tags is None:
        return {}
    if isinstance(tags, mutagen.id3.ID3):
        return id3_texts(tags)
    if isinstance(tags, mutagen.mp4.MP4Tags):
        texts = {}
        for field, key in MP4_KEYS.items():
            if key in tags and len(tags[key]) and isinstance(tags[key][0], str):
                texts[field] = tags[key][0]
        return texts
    texts = {}  # Vorbis comments
    for field in TEXT_FIELDS:
        values = tags.get(field)
        if values:
            texts[field] = values[0]
    return texts


def mutagen_reading(path):
    """Returns (texts of the primary tag, duration or None)."""
    import importlib
    module_name, class_name, tag_way = KINDS[extension_of(path)]
    texts = {}
    duration = None
    try:
        audio = getattr(importlib.import_module(module_name), class_name)(path)
        duration = float(audio.info.length) if audio.info is not None else None
        if tag_way == "container":
            texts = container_texts(audio)
    except Exception:
        audio = None
    if tag_way == "id3":
        import mutagen.id3
        try:
            texts = id3_texts(mutagen.id3.ID3(path, load_v1=False))
        except Exception:
            texts = {}
    elif tag_way == "ape":
        import mutagen.apev2
        try:
            texts = ape_texts(mutagen.apev2.APEv2(path))
        except Exception:
            texts = {}
    return texts, duration


def ffprobe_duration(path):
    try:
        done = subprocess.run(["ffprobe", "-v", "quiet", "-of", "json", "-show_entries", "format=duration", path],
                              capture_output=True, timeout=FFPROBE_TIMEOUT)
        value = json.loads(done.stdout or b"{}").get("format", {}).get("duration")
        return float(value) if value is not None else None
    except (subprocess.TimeoutExpired, ValueError):
        return None


def near(a, b):
    return abs(a - b) <= DURATION_TOLERANCE


def duration_verdict(plugin, probe, mutagen_seconds):
    """Returns (counted, agrees, reference text). A reader saying 0 counts as knowing nothing."""
    known = [(name, value) for name, value in (("ffprobe", probe), ("mutagen", mutagen_seconds))
             if value is not None and value > 0]
    if not known:
        return True, plugin == 0.0, "none"
    if len(known) == 2 and not near(known[0][1], known[1][1]):
        # The readers disagree with each other: agreeing with either one is agreeing.
        agrees = any(near(plugin, value) for _, value in known)
        return True, agrees, f"ffprobe {probe:.6f} / mutagen {mutagen_seconds:.6f}"
    name, value = known[0]
    return True, near(plugin, value), " / ".join(f"{n} {v:.6f}" for n, v in known)


# ---------------------------------------------------------------- the comparison


def compare_file(library, root, relative, workdir):
    path = os.path.join(root, relative)
    record, failure = extract_with_plugin(library, path, workdir)
    if failure is not None:
        return relative, None, failure, None
    texts, mutagen_seconds = mutagen_reading(path)
    probe = ffprobe_duration(path)
    rows = {}
    for field in TEXT_FIELDS:
        mine, theirs = record.get(field), texts.get(field)
        if mine is None and theirs is None:
            continue
        rows[field] = (mine == theirs, f"plugin {mine!r}, mutagen {theirs!r}")
    counted, agrees, reference = duration_verdict(float(record["duration"]), probe, mutagen_seconds)
    if counted:
        rows["duration"] = (agrees, f"plugin {float(record['duration']):.6f}, {reference}")
    # Where both readers give the same length, the plugin's is held to it.
    readers_agree = (probe or 0) > 0 and (mutagen_seconds or 0) > 0 and near(probe, mutagen_seconds)
    return relative, rows, None, (agrees if readers_agree else None)


def corpus_files(root):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            if extension_of(name) in KINDS:
                found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def read_table(path):
    table = {}
    if not os.path.exists(path):
        return table
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 3 and parts[0] != "file":
                table[(parts[0], parts[1])] = parts[2]
    return table


def write_table(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Known differences between extract_metadata and mutagen/ffprobe on the corpus files.\n")
        f.write("# Rewritten by corpus_accuracy.py --update; a reason starting with REVIEW: awaits review.\n")
        f.write("file\tfield\treason\n")
        for (file, field), reason in sorted(rows.items()):
            f.write(f"{file}\t{field}\t{reason}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True, help="the built libvornelle.so")
    parser.add_argument("--table", required=True, help="the table of known differences")
    parser.add_argument("--corpus", action="append", required=True,
                        help="a corpus root (files laid out as <source>/<path>); later roots add files")
    parser.add_argument("--update", action="store_true", help="rewrite the table instead of failing")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    try:
        import mutagen  # noqa: F401
    except ImportError:
        print("mutagen does not import in this interpreter: install python3-mutagen, run /usr/bin/python3")
        return 1
    if shutil.which("ffprobe") is None:
        print("ffprobe is not on PATH: install ffmpeg")
        return 1

    files = {}  # relative path -> root; the same relative path in two roots is one file
    roots_used = []
    for root in args.corpus:
        if os.path.isdir(root):
            roots_used.append(root)
            for relative in corpus_files(root):
                files.setdefault(relative, root)
        else:
            print(f"corpus {root} not present: skipped")
    if not files:
        print("no corpus files found")
        return 1
    print(f"{len(files)} files from {', '.join(roots_used)}")

    library = os.path.abspath(args.library)
    results = {}
    failures = []
    agreed_durations = []
    with tempfile.TemporaryDirectory() as workdir, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(compare_file, library, root, relative, workdir) for relative, root in files.items()]
        for future in concurrent.futures.as_completed(futures):
            relative, rows, failure, agreed_duration = future.result()
            if agreed_duration is not None:
                agreed_durations.append(agreed_duration)
            if failure is not None:
                failures.append((relative, failure))
            else:
                results[relative] = rows

    table = read_table(args.table)
    new_rows = {}
    still_applies = {}
    agreement = {field: [0, 0] for field in FIELDS}
    for relative in sorted(results):
        for field, (agrees, detail) in results[relative].items():
            agreement[field][1] += 1
            if agrees:
                agreement[field][0] += 1
                continue
            key = (relative, field)
            if key in table:
                still_applies[key] = table[key]
            else:
                new_rows[key] = detail
    gone = sorted(key for key in table if key[0] in results and key not in still_applies)

    print("agreement per field (files where either side has the field):")
    for field in FIELDS:
        agreed, total = agreement[field]
        share = 100.0 * agreed / total if total else 100.0
        print(f"  {field:9} {share:6.1f} %  ({agreed}/{total})")
    if agreed_durations:
        print(f"  duration where ffprobe and mutagen agree: {100.0 * sum(agreed_durations) / len(agreed_durations):.1f} %"
              f"  ({sum(agreed_durations)}/{len(agreed_durations)})")
    for file, field in gone:
        print(f"listed difference no longer occurs: {file} {field}")

    for relative, failure in sorted(failures):
        print(f"FAILED: the plugin did not answer for {relative}: {failure}")

    if args.update:
        # Rows for files outside this run (the shared corpus absent) are kept as they are.
        kept = {key: reason for key, reason in table.items() if key[0] not in results}
        kept.update(still_applies)
        kept.update({key: f"REVIEW: {detail}" for key, detail in new_rows.items()})
        write_table(args.table, kept)
        print(f"table rewritten: {len(kept)} rows, {len(new_rows)} to review, {len(gone)} dropped")
        return 1 if failures else 0

    for (file, field), detail in sorted(new_rows.items()):
        print(f"NEW DIFFERENCE: {file} {field}: {detail}")
    return 1 if failures or new_rows else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(extract_in_this_process(sys.argv[2], sys.argv[3])))
        sys.exit(0)
    sys.exit(main())
