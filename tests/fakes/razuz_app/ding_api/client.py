# Stand-in for the sibling tool's DingTalk client, backed by the JSON table file that the
# settings group names under "table_file" (the same file the fake dws uses).
import json
import os
import sys


class DingTalkSheetClient:
    def __init__(self, settings, logger):
        self.path = settings["table_file"]
        self.logger = logger
        print("client ready (this line must not reach the protocol)")

    def _load(self):
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)

    def _save(self, table):
        with open(self.path, "w", encoding="utf-8") as f:
            json.dump(table, f, ensure_ascii=False)

    def _act(self, table, op):
        table.setdefault("sibling_calls", []).append(op)
        actions = table.get("sibling_behaviour", {}).get(op) or []
        action = actions.pop(0) if actions else {}
        self._save(table)
        if action.get("crash"):
            sys.stderr.write("fatal: helper crashed\n")
            os._exit(7)
        if action.get("error"):
            raise RuntimeError(action["error"])
        return action

    def read_aitable_record(self, record_id):
        table = self._load()
        action = self._act(table, "read")
        if "result" in action:
            return action["result"]
        if record_id not in table["records"]:
            raise KeyError("record not found: " + record_id)
        return {"fields": table["records"][record_id]}

    def update_aitable_record(self, record_id, fields):
        table = self._load()
        self._act(table, "update")
        table = self._load()
        table["records"][record_id].update(fields)
        self._save(table)
        return {"ok": True}

    def read_sheet_all(self):
        table = self._load()
        self._act(table, "read_all")
        rows = []
        for rid, row in table["records"].items():
            item = dict(row)
            item["__record_id"] = rid
            rows.append(item)
        rows.extend(table.get("extra_rows", []))
        return {"rows": rows}
