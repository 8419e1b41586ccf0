#!/usr/bin/python3
# The demo world's `dws`: answers the AI-table commands kelmar-sorter runs, from the world's
# table.json (one folder above this script), which the demo coordinator serves too. Writes
# replace the file whole, so the coordinator never reads half of one.
import json
import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "table.json")
args = sys.argv[1:]
command = " ".join(args[:3])


def opt(name):
    return args[args.index(name) + 1] if name in args else None


with open(TABLE, encoding="utf-8") as f:
    table = json.load(f)
ids = {f["fieldName"]: f["fieldId"] for f in table["fields"]}
names = {v: k for k, v in ids.items()}
records = table["records"]


def cell(value):
    # Attachments carry their file name; their links come from the coordinator.
    if isinstance(value, list):
        return [{"filename": item.get("filename", "")} if isinstance(item, dict) else item for item in value]
    return value


def as_record(rid):
    return {"recordId": rid, "cells": {ids.get(k, k): cell(v) for k, v in records[rid].items()}}


if command == "aitable field list":
    out = {"success": True, "data": {"fields": table["fields"]}}
elif command == "aitable record get":
    wanted = opt("--record-ids").split(",")
    out = {"success": True, "data": {"records": [as_record(r) for r in wanted if r in records]}}
elif command == "aitable record update":
    text = opt("--records")
    if text is None:
        with open(opt("--records-file"), encoding="utf-8") as f:
            text = f.read()
    changes = json.loads(text)
    unknown = [item["recordId"] for item in changes if item["recordId"] not in records]
    if unknown:
        print(json.dumps({"success": False, "message": "no such records: " + ", ".join(unknown)}))
        sys.exit(0)
    for item in changes:
        for fid, value in item["cells"].items():
            records[item["recordId"]][names.get(fid, fid)] = value
    temporary = TABLE + ".dws-%d.tmp" % os.getpid()
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
    os.replace(temporary, TABLE)
    out = {"success": True}
elif command == "aitable record list":
    flt = json.loads(opt("--filters"))
    spu_id = flt["operands"][0]["operands"][0]
    empty_ids = [o["operands"][0] for o in flt["operands"][1:]]
    rows = []
    for rid in records:
        rec = as_record(rid)
        cells = rec["cells"]
        if cells.get(spu_id) and all(not cells.get(e) for e in empty_ids):
            rows.append(rec)
    out = {"success": True, "data": {"records": rows}}
else:
    sys.stderr.write("demo dws: unknown command: %s\n" % command)
    sys.exit(2)
print(json.dumps(out, ensure_ascii=False))
