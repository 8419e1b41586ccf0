# Builds the files of a demo world in the folder given as the first argument (which exists and is
# empty): camera-like product photos, brand labels, the table's style images, the table itself,
# an index workbook with earlier rows, the settings and a stand-in for the sibling listing tool.
# The program writes its own parts (marker, dws, queue.env, binding) around this.
# Runs in Debian's python3 with Pillow and openpyxl. Everything is drawn from a fixed seed, so two
# worlds of the same size are identical.
import io
import json
import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFont
import openpyxl

ROOT = sys.argv[1]
WIDTH = int(sys.argv[2]) if len(sys.argv) > 2 else 1200
HEIGHT = WIDTH * 3 // 4

CATEGORIES = ["连衣裙", "T恤", "衬衫", "半身裙", "外套", "卫衣", "牛仔裤", "针织衫", "羽绒服", "裤子"]
# Categories that carry no brand mark on their photos (so they have no "-p" variant).
UNMARKED_CATEGORIES = ("羽绒服",)
# The brand label each category carries, as the label files are named: code, size, shape.
LABELS = [("TRVO0001F", "80mm40mm", "长方白标"), ("TRVO0003", "15mm35mm", "小方白标"),
          ("TRVO0006", "2.4mm11.9mm", "圆银标")]
STYLE_COUNT = 40
# What the table's style image is, per style: the very file of the shoot ("same"), the same
# picture exported smaller and recompressed ("resized"), another shot of a similar garment that
# must not be taken for the local one ("decoy"), a picture that is not in the photo folder at all
# ("absent"), or no attachment ("none").
KINDS = {3: "resized", 8: "resized", 14: "resized", 21: "resized", 29: "resized",
         11: "decoy", 24: "decoy", 35: "decoy", 17: "absent", 38: "none"}
MISSING_BACK = 6      # its front has no back photo next to it
COMPLETED = 4         # earlier styles: in the workbook, and in the table with their paths filled
PATH_COLUMN = "平铺图路径"


def path(*parts):
    full = os.path.join(ROOT, *parts)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    return full


def photo_name(number):
    return "DSC%05d.JPG" % number


def front_number(index):
    # Fronts 20 numbers apart: a back (front + 1) is never within reach of the next front.
    return 1000 + 20 * index


def style_look(index):
    rng = random.Random(1000 + index)
    hue = rng.random()
    return {
        "colour": tuple(int(60 + 170 * abs(math.sin(2 * math.pi * (hue + k / 3)))) for k in range(3)),
        "wall": tuple(rng.randint(200, 240) for _ in range(3)),
        "pattern": rng.choice(["stripes", "dots", "checks", "plain"]),
        "shape": rng.choice(["dress", "shirt", "skirt", "coat"]),
        "seed": 5000 + index,
    }


def garment_outline(shape, cx, top, w, h):
    if shape == "dress":
        return [(cx - w * .18, top), (cx + w * .18, top), (cx + w * .22, top + h * .3), (cx + w * .38, top + h),
                (cx - w * .38, top + h), (cx - w * .22, top + h * .3)]
    if shape == "skirt":
        return [(cx - w * .2, top + h * .2), (cx + w * .2, top + h * .2), (cx + w * .4, top + h),
                (cx - w * .4, top + h)]
    sleeve = .48 if shape == "shirt" else .52
    length = .8 if shape == "shirt" else 1.0
    return [(cx - w * .2, top), (cx - w * sleeve, top + h * .22), (cx - w * (sleeve - .08), top + h * .38),
            (cx - w * .26, top + h * .3), (cx - w * .26, top + h * length), (cx + w * .26, top + h * length),
            (cx + w * .26, top + h * .3), (cx + w * (sleeve - .08), top + h * .38), (cx + w * sleeve, top + h * .22),
            (cx + w * .2, top)]


_SHARED = {}


def shared(name, make):
    # Gradients and sensor noise are drawn once per world and reused by every shot.
    if name not in _SHARED:
        _SHARED[name] = make()
    return _SHARED[name]


def shoot(look, side="front", shift=(0.0, 0.0), turn=0.0, light=1.0, pattern=None, mark=False):
    """One studio photo: a lit wall, a garment with its pattern, fabric grain and sensor noise."""
    rng = random.Random(look["seed"] * 7 + (1 if side == "back" else 0))
    w, h = WIDTH, HEIGHT
    wall = Image.new("RGB", (w, h), tuple(int(c * light) for c in look["wall"]))
    glow = shared("glow", lambda: Image.radial_gradient("L").resize((w, h)).point(lambda v: 255 - v))
    wall = Image.composite(wall, Image.new("RGB", (w, h), tuple(int(c * .72 * light) for c in look["wall"])),
                           glow)
    layer = Image.new("RGB", (w, h), look["colour"])
    draw = ImageDraw.Draw(layer)
    kind = pattern or look["pattern"]
    accent = tuple(255 - c for c in look["colour"])
    step = max(8, w // 40)
    if kind == "stripes":
        for x in range(0, w, step * 2):
            draw.rectangle([x, 0, x + step // 2, h], fill=accent)
    elif kind == "dots":
        for y in range(0, h, step * 2):
            for x in range((y // step) % 2 * step, w, step * 2):
                draw.ellipse([x, y, x + step // 2, y + step // 2], fill=accent)
    elif kind == "checks":
        for y in range(0, h, step * 2):
            for x in range(0, w, step * 2):
                draw.rectangle([x, y, x + step, y + step], fill=accent)
    if side == "back":
        # The back: plain panel with a seam and a label, no front print.
        layer = Image.new("RGB", (w, h), tuple(int(c * .9) for c in look["colour"]))
        ImageDraw.Draw(layer).line([(w // 2, 0), (w // 2, h)], fill=accent, width=max(2, w // 300))
    mask = Image.new("L", (w, h), 0)
    cx = w / 2 + shift[0] * w
    top = h * .12 + shift[1] * h
    ImageDraw.Draw(mask).polygon(garment_outline(look["shape"], cx, top, w * .9, h * .8), fill=255)
    if turn:
        mask = mask.rotate(turn, resample=Image.BILINEAR, center=(cx, h / 2))
    shade = shared("shade", lambda: Image.linear_gradient("L").resize((w, h)).point(lambda v: 150 + v * 105 // 255))
    lit = Image.composite(layer, Image.new("RGB", (w, h), (0, 0, 0)), shade)
    soft_edge = mask.resize((w // 3, h // 3), Image.BILINEAR).resize((w, h), Image.BILINEAR)
    picture = Image.composite(lit, wall, soft_edge)
    grain = shared("grain", lambda: Image.effect_noise((w, h), 24).convert("RGB"))
    grain = ImageChops.offset(grain, rng.randrange(w), rng.randrange(h))
    picture = Image.blend(picture, grain, 0.06)
    if side == "back":
        ImageDraw.Draw(picture).rectangle([cx - w * .03, top + h * .03, cx + w * .03, top + h * .07], fill=(245, 245, 240))
    if mark:
        brand_mark(picture, mark, (cx - w * .05, top + h * .35))
    return picture


def label_code(category):
    if "牛仔裤" in category:
        return "TRVO0001F"
    if any(word in category for word in ("裤", "裙")):
        return "TRVO0006"
    return "TRVO0003"


def brand_mark(picture, code, at):
    """The brand label pasted on the garment, shaped as the category's label is."""
    w = picture.width
    draw = ImageDraw.Draw(picture)
    x, y = int(at[0]), int(at[1])
    if code == "TRVO0001F":
        draw.rectangle([x, y, x + w // 8, y + w // 16], fill=(250, 250, 246), outline=(60, 60, 60))
    elif code == "TRVO0006":
        draw.ellipse([x, y, x + w // 14, y + w // 14], fill=(200, 202, 208), outline=(120, 120, 128))
    else:
        draw.rectangle([x, y, x + w // 14, y + w // 12], fill=(250, 250, 246), outline=(60, 60, 60))


def font(size):
    for candidate in ["/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"]:
        if os.path.exists(candidate):
            return ImageFont.truetype(candidate, size)
    return ImageFont.load_default()


def save_jpeg(picture, target, quality=92, taken=None):
    exif = Image.Exif()
    exif[0x010F] = "Kelmar Studio"        # Make
    exif[0x0110] = "Demo Camera D7"       # Model
    if taken:
        exif[0x0132] = taken              # DateTime
    picture.save(target, "JPEG", quality=quality, exif=exif.tobytes())


def main():
    rows = {}
    fields = []
    columns = ["款号", "款式名称", "款式图", "品类", PATH_COLUMN, "备注"]
    for number, name in enumerate(columns, start=1):
        fields.append({"fieldId": "fld%02d" % number, "fieldName": name})
    styles = []
    for index in range(STYLE_COUNT):
        kind = KINDS.get(index, "same")
        look = style_look(index)
        number = front_number(index)
        spu = "KM24%03d" % (101 + index)
        taken = "2024:03:%02d 10:%02d:%02d" % (1 + index % 28, index % 60, (index * 7) % 60)
        front = shoot(look)
        front_file = path("photos", "2024春夏", photo_name(number))
        if kind != "absent":
            save_jpeg(front, front_file, taken=taken)
        if index != MISSING_BACK and kind != "absent":
            save_jpeg(shoot(look, side="back"), path("photos", "2024春夏", photo_name(number + 1)), taken=taken)
        category = CATEGORIES[index % len(CATEGORIES)]
        if category not in UNMARKED_CATEGORIES and kind != "absent":
            save_jpeg(shoot(look, mark=label_code(category)), path("photos", "2024春夏", "DSC%05d-p.JPG" % number),
                      taken=taken)
        image = photo_name(number)
        table_file = None
        if kind == "same":
            table_file = "%s.jpg" % spu
            with open(front_file, "rb") as source, open(path("table-files", table_file), "wb") as target:
                target.write(source.read())
        elif kind == "resized":
            table_file = "%s.jpg" % spu
            small = front.resize((WIDTH * 3 // 5, HEIGHT * 3 // 5), Image.LANCZOS)
            save_jpeg(small, path("table-files", table_file), quality=74)
        elif kind == "decoy":
            table_file = "%s.jpg" % spu
            other = dict(look, pattern="plain" if look["pattern"] != "plain" else "stripes")
            save_jpeg(shoot(other, shift=(.08, .03), turn=5, light=.9), path("table-files", table_file), quality=85)
        elif kind == "absent":
            table_file = "%s.jpg" % spu
            save_jpeg(shoot(look, shift=(-.05, 0)), path("table-files", table_file), quality=85)
            image = "%s-官网图.jpg" % spu
        attachment = [{"filename": image, "file": table_file}] if table_file else []
        styles.append((spu, kind))
        rows["rec%s" % spu] = {
            "款号": spu,
            "款式名称": "%s%02d" % (CATEGORIES[index % len(CATEGORIES)], index + 1),
            "款式图": attachment,
            "品类": CATEGORIES[index % len(CATEGORIES)],
            PATH_COLUMN: "",
            "备注": "",
        }
    # Near-duplicates: the same garments shot again from a little further away, kept in a side
    # folder of the shoot. Matching must still pick the exact picture.
    for index in (1, 4, 7):
        look = style_look(index)
        save_jpeg(shoot(look, shift=(.02, .01), light=.95), path("photos", "2024春夏", "补拍",
                                                                     photo_name(9000 + index)))
    # Decoys among the photos: pictures of no listed style (an empty wall, a colour chart).
    for number, colour in ((9500, (222, 220, 214)), (9520, (90, 120, 160))):
        decoy = Image.new("RGB", (WIDTH, HEIGHT), colour)
        decoy = Image.blend(decoy, ImageChops.offset(_SHARED["grain"], number, number), .05)
        save_jpeg(decoy, path("photos", "2024春夏", photo_name(number)))
    # Brand labels, one file per label, kept apart from the shoot.
    for code, size, name in LABELS:
        label = Image.new("RGB", (WIDTH // 3, WIDTH // 6), (250, 248, 240))
        draw = ImageDraw.Draw(label)
        draw.rectangle([4, 4, label.width - 5, label.height - 5], outline=(30, 30, 30), width=3)
        draw.text((label.width // 8, label.height // 3), "ORVIK", fill=(20, 20, 20), font=font(WIDTH // 24))
        label.save(path("logos", "%s-%s-%s.png" % (code, size, name)))

    # Earlier work: rows in the workbook, and the same styles done in the table.
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sheet1"
    sheet.append(["序号", "款号", "图片", "品类", "款式名称", "备注", "", "文件夹", "分隔", "目标根目录", "送审目录", "完整路径"])
    for row in range(2, 2 + 8):
        sequence = row - 1
        spu = "KM23%03d" % (300 + sequence)
        category = CATEGORIES[sequence % len(CATEGORIES)]
        sheet.append([sequence, spu, photo_name(500 + sequence * 20), category, "%s%02d" % (category, sequence), "",
                      None, "=A%d&I%d&B%d" % (row, row, row), "-", "output\\", "\\送审图",
                      "=J%d&H%d&K%d" % (row, row, row)])
        if sequence > 8 - COMPLETED:
            rows["rec%s" % spu] = {
                "款号": spu, "款式名称": "%s%02d" % (category, sequence), "款式图": [], "品类": category,
                PATH_COLUMN: "output\\%d-%s\\送审图" % (sequence, spu), "备注": "已完成",
            }
    book.save(path("index", "0-检索汇总表.xlsx"))

    with open(path("table.json"), "w", encoding="utf-8") as f:
        json.dump({"fields": fields, "records": rows}, f, ensure_ascii=False, indent=1)
    with open(path("razuz_app", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"dingding": {"workbook_id": "demo-base", "table_id": "demo-table"}}, f)
    with open(path("razuz_app", "config.py"), "w", encoding="utf-8") as f:
        f.write("# The listing tool's settings loader, as far as kelmar-sorter uses it.\n"
                "import json\n\n\nclass Settings:\n    def __init__(self, data):\n"
                "        self.dingding = data.get(\"dingding\", {})\n\n\n"
                "def load_settings(path):\n    with open(path, encoding=\"utf-8\") as f:\n"
                "        return Settings(json.load(f))\n")
    with open(path("config.ini"), "w", encoding="utf-8") as f:
        f.write("; The demo world's settings: every path is relative to this file.\n"
                "[paths]\nrazuz_python_app = razuz_app\nrazuz_config = razuz_app/config.json\n"
                "queue_env = queue.env\nlocal_index = index/0-检索汇总表.xlsx\naudit_root = audit\n"
                "style_download_root = audit/style-images\n\n"
                "[layout]\ntarget_root = output\nreview_folder = 送审图\n\n"
                "[fields]\nspu = 款号\nstyle_image = 款式图\ncategory = 品类\n\n"
                "[writeback]\nenabled = false\nmax_batch = 30\nmanifest_ttl_minutes = 30\n"
                "allowed_fields = %s\npath_field = %s\n\n"
                "[vision]\nenabled = false\n\n[updates]\nmanifest_url =\n" % (PATH_COLUMN, PATH_COLUMN))
    with open(path("audit", "ui-settings.json"), "w", encoding="utf-8") as f:
        json.dump({"photo_root": "photos", "logo_root": "logos", "target_root": "output"}, f,
                  ensure_ascii=False, indent=2)
    with open(path("styles.json"), "w", encoding="utf-8") as f:
        json.dump({"styles": [{"spu": s, "kind": k} for s, k in styles], "missing_back": styles[MISSING_BACK][0],
                   }, f, ensure_ascii=False, indent=1)
    os.makedirs(os.path.join(ROOT, "output"), exist_ok=True)


main()
