"""Wraps a PNG image into a Windows icon file (.ico) with that one image: Windows since Vista
reads PNG-compressed icon images and scales them to the sizes it shows (the tray's 16 pixels, the
taskbar's 32, Explorer's larger views).
    python3 png_icon.py IMAGE.png OUT.ico
"""
import os
import struct
import sys

source, target = sys.argv[1:]
data = open(source, "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(f"png_icon: not a PNG image: {source}")
width, height = struct.unpack(">II", data[16:24])
if width > 256 or height > 256:
    sys.exit(f"png_icon: {source} is {width}x{height}; an icon image is at most 256x256")
# The directory entry writes 256 as 0.
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), 6 + 16)
with open(target + ".part", "wb") as out:
    out.write(header + entry + data)
os.replace(target + ".part", target)
