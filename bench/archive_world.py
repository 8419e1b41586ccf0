#!/usr/bin/env python3
"""A department's years of work on disk: STYLES pending catalog rows and a photo archive of PHOTOS
files, for bench/archive_bench.py. Built once into FOLDER and reused while its parameters match.

    /usr/bin/python3 bench/archive_world.py [--styles 20000] [--photos 100000] [--folder /tmp/...]

What it holds (the picture content is small; the number, sizes and names of the files are what
the benchmark is about):

- FOLDER/photos/<year>/<shoot day>/DSCnnnnn.JPG: per style a front, a back and detail shots, and
  the front's logo-marked copy DSCnnnnn-p.JPG, until PHOTOS files. Camera counters wrap at 10,000,
  so each name recurs in several shoots, as on a real archive.
- Sizes: every photo is padded (a JPEG comment segment) to a size of its own, as multi-megabyte
  camera files nearly always have; the padding does not change the picture.
- FOLDER/styles/Snnnnn.jpg: each style's table image: a byte copy of its front (most), the front
  recompressed (RECOMPRESSED in 100), or a picture that was never photographed (MISSING in 1,000).
- FOLDER/records.json: the catalog rows for the demo world's table (款号, 品类, 款式图, 平铺图路径),
  the style image named like the photo it was taken from.
"""

import argparse
import io
import json
import os
import random
import struct
import sys
import time
from pathlib import Path

RECOMPRESSED = 8   # per 100 styles: the table image is the front re-encoded (visual match)
MISSING = 10       # per 1,000 styles: the table image shows something never photographed
CATEGORIES = ["连衣裙", "T恤", "衬衫", "半身裙", "外套", "卫衣", "牛仔裤", "针织衫", "羽绒服", "裤子"]
SHOTS = ["front", "back", "detail", "detail2", "marked"]
BASE_SIZE = 2500   # every padded photo is at least this large; the pictures themselves are smaller


def default_folder(styles, photos):
    return Path(os.environ.get("TMPDIR", "/tmp")) / f"kelmar-archive-world-{styles}-{photos}"


def picture(seed, side):
    from PIL import Image, ImageDraw

    rng = random.Random(seed * 7919 + side)
    img = Image.new("RGB", (48, 64), tuple(rng.randrange(30, 230) for _ in range(3)))
    draw = ImageDraw.Draw(img)
    for _ in range(5):  # a pattern of its own, so no two styles look alike
        x, y = rng.randrange(0, 40), rng.randrange(0, 56)
        draw.rectangle([x, y, x + rng.randrange(4, 20), y + rng.randrange(4, 24)],
                       fill=tuple(rng.randrange(0, 256) for _ in range(3)))
    return img


def jpeg(img, quality):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=quality)
    return out.getvalue()


def padded(data, size):
    """The JPEG grown to exactly `size` bytes by comment segments right after its start marker."""
    need = size - len(data)
    if need < 0 or 0 < need < 4:
        raise ValueError(f"picture of {len(data)} bytes cannot be padded to {size}")
    count = -(-need // 65537)  # a segment carries at most 65533 bytes besides its 4 of header
    segments = []
    for i in range(count):
        total = need // count + (1 if i < need % count else 0)
        segments.append(b"\xff\xfe" + struct.pack(">H", total - 2) + b"\0" * (total - 4))
    return data[:2] + b"".join(segments) + data[2:]


def build(folder, styles, photos, seed=28):
    marker = folder / "world.json"
    params = {"styles": styles, "photos": photos, "seed": seed, "version": 1}
    if marker.exists() and json.loads(marker.read_text()) == params:
        return json.loads((folder / "summary.json").read_text())
    if marker.exists():
        marker.unlink()
    rng = random.Random(seed)
    sizes = list(range(BASE_SIZE, BASE_SIZE + photos))
    rng.shuffle(sizes)
    (folder / "photos").mkdir(parents=True, exist_ok=True)
    (folder / "styles").mkdir(parents=True, exist_ok=True)
    records = {}
    written = 0
    counter = 0
    kinds = {"copy": 0, "recompressed": 0, "missing": 0}
    t0 = time.monotonic()
    for s in range(styles):
        if written >= photos:
            break
        day = s // 40  # 40 styles a shoot day
        shoot = folder / "photos" / str(2015 + day // 250) / f"day{day % 250:03d}"
        shoot.mkdir(parents=True, exist_ok=True)
        front_name = None
        front_img = None
        for k, shot in enumerate(SHOTS):
            if written >= photos:
                break
            if shot == "marked":
                name = front_name.replace(".JPG", "-p.JPG")
                img = front_img
            else:
                counter = counter % 9999 + 1
                name = f"DSC{counter:05d}.JPG"
                img = picture(s, k)
            if shot == "front":
                front_name, front_img = name, img
            data = padded(jpeg(img, 85), sizes[written])
            (shoot / name).write_bytes(data)
            if shot == "front":
                front_bytes = data
            written += 1
        spu = f"S{s:05d}"
        roll = rng.randrange(1000)
        if roll < MISSING:
            kinds["missing"] += 1
            style = jpeg(picture(s + 10_000_000, 0), 80)
            image_name = f"IMG_{rng.randrange(10**7, 10**8)}.jpg"
        elif roll < MISSING + RECOMPRESSED * 10:
            kinds["recompressed"] += 1
            style = jpeg(front_img, 70)
            image_name = front_name
        else:
            kinds["copy"] += 1
            style = front_bytes
            image_name = front_name
        (folder / "styles" / f"{spu}.jpg").write_bytes(style)
        records["rec" + spu] = {"款号": spu, "款式名称": f"款{s:05d}", "品类": CATEGORIES[s % len(CATEGORIES)],
                                "款式图": [{"filename": image_name, "file": f"{spu}.jpg"}], "平铺图路径": "", "备注": ""}
        if s % 2000 == 1999:
            print(f"  {s + 1} styles, {written} photos, {time.monotonic() - t0:.0f} s", file=sys.stderr, flush=True)
    (folder / "records.json").write_text(json.dumps(records, ensure_ascii=False), encoding="utf-8")
    summary = dict(params, written_photos=written, style_rows=len(records), **kinds)
    (folder / "summary.json").write_text(json.dumps(summary))
    marker.write_text(json.dumps(params))
    return summary


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--styles", type=int, default=20000)
    ap.add_argument("--photos", type=int, default=100000)
    ap.add_argument("--folder", default="")
    args = ap.parse_args()
    folder = Path(args.folder) if args.folder else default_folder(args.styles, args.photos)
    print(json.dumps(build(folder, args.styles, args.photos)))


if __name__ == "__main__":
    main()
