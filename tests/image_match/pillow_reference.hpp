// The independent reference of the image tests: Debian's Pillow generates a set of photos (every
// accepted format, EXIF orientations, alpha, palettes, grey) and computes the fingerprints of each
// with its own decoder (draft mode), orientation, conversions and bicubic resampling.
#pragma once

namespace kelmar_test {

// Python source that defines make_photo(w, h, seed, hue, pattern, margin) → RGB image and
// pillow_bundle(path), pillow_ahash(path), pillow_thumb(path).
inline constexpr const char* kPillowFingerprints = R"PY(
import math, random
from PIL import Image, ImageDraw, ImageOps

BICUBIC = Image.Resampling.BICUBIC

def make_photo(w, h, seed, hue=(180, 40, 60), pattern=0, margin=0.08):
    """A garment-like subject on a white background: gradient body, stripes, a little noise."""
    rnd = random.Random(seed)
    im = Image.new("RGB", (w, h), (255, 255, 255))
    d = ImageDraw.Draw(im)
    mx, my = int(w * margin), int(h * margin)
    body = [(mx + w // 6, my), (w - mx - w // 6, my), (w - mx, my + h // 4), (w - mx - w // 8, my + h // 3),
            (w - mx - w // 8, h - my), (mx + w // 8, h - my), (mx + w // 8, my + h // 3), (mx, my + h // 4)]
    d.polygon(body, fill=hue)
    for i in range(0, h, max(2, h // 40)):
        shade = tuple(max(0, min(255, c + (i * 60 // h) - 30)) for c in hue)
        d.line([(mx + w // 8, i), (w - mx - w // 8, i)], fill=shade, width=max(1, h // 200))
    if pattern:
        for i in range(12):
            x, y = rnd.randrange(w // 4, 3 * w // 4), rnd.randrange(h // 4, 3 * h // 4)
            r = max(2, w // 14)
            d.ellipse([x - r, y - r, x + r, y + r], fill=(255 - hue[0], 255 - hue[1], 200))
    d.rectangle([w // 2 - w // 20, my + h // 10, w // 2 + w // 20, my + h // 6], fill=(20, 20, 20))
    px = im.load()
    for _ in range(w * h // 50):
        x, y = rnd.randrange(w), rnd.randrange(h)
        r, g, b = px[x, y]
        n = rnd.randint(-12, 12)
        if (r, g, b) == (255, 255, 255):
            continue  # the studio background stays clean
        px[x, y] = (max(0, min(255, r + n)), max(0, min(255, g + n)), max(0, min(255, b + n)))
    return im

def _mean_bits(values):
    mean = sum(values) / len(values)
    return sum(1 << i for i, v in enumerate(values) if v >= mean)

def _phash(values, n=32, k=8):
    if len(values) != n * n:
        return 0
    c = [[math.cos((math.pi / n) * (i + 0.5) * u) for i in range(n)] for u in range(k)]
    coeffs = []
    for u in range(k):
        for v in range(k):
            f = 0.0
            for y in range(n):
                for x in range(n):
                    f += values[y * n + x] * c[u][y] * c[v][x]
            coeffs.append(f)
    rest = sorted(coeffs[1:])
    m = len(rest) // 2
    median = rest[m] if len(rest) % 2 else (rest[m - 1] + rest[m]) / 2
    return sum(1 << i for i, f in enumerate(coeffs) if f > median)

def pillow_bundle(path):
    with Image.open(path) as im:
        im.draft("RGB", (128, 192))
        im = ImageOps.exif_transpose(im)
        rgb = im.convert("RGB")
    gray = rgb.convert("L")
    ahash = _mean_bits(list(gray.resize((8, 8), BICUBIC).getdata()))
    phash = _phash(list(gray.resize((32, 32), BICUBIC).getdata()))
    pixels = [c for p in rgb.resize((16, 16), BICUBIC).getdata() for c in p]
    box = gray.point(lambda v: 255 if v < 248 else 0).getbbox()
    crop = gray
    if box:
        l, t, r, b = box
        pad = max(4, int(max(r - l, b - t) * 0.025))
        crop = gray.crop((max(0, l - pad), max(0, t - pad), min(gray.width, r + pad), min(gray.height, b + pad)))
    content = list(crop.resize((32, 48), BICUBIC).getdata())
    return {"ahash": ahash, "phash": phash, "pixels": pixels, "content_gray": content, "size": list(rgb.size)}

def pillow_ahash(path, size=8):
    with Image.open(path) as im:
        side = max(32, 4 * size)
        im.draft("L", (side, side))
        im = ImageOps.exif_transpose(im)
        g = im.convert("L")
    return _mean_bits(list(g.resize((size, size), BICUBIC).getdata()))

def pillow_thumb(path, size=16):
    with Image.open(path) as im:
        side = max(64, 4 * size)
        im.draft("RGB", (side, side))
        im = ImageOps.exif_transpose(im)
        rgb = im.convert("RGB")
    return [c for p in rgb.resize((size, size), BICUBIC).getdata() for c in p]
)PY";

}  // namespace kelmar_test
