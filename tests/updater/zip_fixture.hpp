// Builds zip packages for the updater tests with Debian's python3 zipfile, including headers no
// honest tool writes (declared sizes, NUL bytes in names, link entries).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_test {

// `entries`: list of {"name", "data" (text), "mode" (Unix mode, optional), "attributes" (MS-DOS
// attribute bits, optional), "host" (the "made by" system, optional: 3 (Unix) with a mode, else
// Python's default), "declared_size" (central directory size to write, optional)}; "#" in a name becomes a NUL byte
// when "nul" is true. {"repeat": N, "prefix": P} adds N empty files P0, P1, ...
inline void make_zip(const std::filesystem::path& path, const nlohmann::json& entries) {
  static const char* const script = R"PY(
import json, struct, sys, zipfile
path, entries = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        if "repeat" in e:
            for i in range(e["repeat"]):
                z.writestr(zipfile.ZipInfo(e["prefix"] + str(i)), b"")
            continue
        info = zipfile.ZipInfo(e["name"])
        if "mode" in e:
            info.create_system = 3
            info.external_attr = e["mode"] << 16
        if "attributes" in e:
            info.external_attr |= e["attributes"]
        if "host" in e:
            info.create_system = e["host"]
        z.writestr(info, e.get("data", "").encode("utf-8"))
data = bytearray(open(path, "rb").read())
for e in entries:
    if e.get("nul"):
        raw = e["name"].encode("utf-8")
        data = data.replace(raw, raw.replace(b"#", b"\0"))
    if "declared_size" in e:
        raw = e["name"].encode("utf-8")
        at = 0
        while True:
            at = data.find(b"PK\x01\x02", at)
            if at < 0:
                break
            n = struct.unpack_from("<H", data, at + 28)[0]
            if bytes(data[at + 46:at + 46 + n]) == raw:
                struct.pack_into("<I", data, at + 24, e["declared_size"])
            at += 4
open(path, "wb").write(data)
)PY";
  run_python(script, {kelmar_sorter::path_text(path), entries.dump()});
}

}  // namespace kelmar_test
