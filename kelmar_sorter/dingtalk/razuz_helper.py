# Runs the sibling tool's own components for kelmar-sorter: its configuration loader and its
# DingTalk sheet client, imported from the sibling tool's application folder. One JSON request
# per line on stdin, one JSON answer per line on stdout; everything else the components print
# goes to stderr so that it can never be taken for an answer.
import json
import logging
import os
import sys

protocol = os.fdopen(os.dup(sys.stdout.fileno()), "w", encoding="utf-8", newline="\n")
sys.stdout = sys.stderr

app_dir = sys.argv[1]
config_file = sys.argv[2]
os.environ["RAZUZ_CONFIG_FILE"] = config_file
os.environ["RAZUZ_CONFIG_DIR"] = os.path.dirname(config_file)
sys.path.insert(0, app_dir)

state = {"settings": None, "client": None}


def group(settings, name):
    if isinstance(settings, dict):
        return settings.get(name)
    return getattr(settings, name, None)


def member(value, name):
    if isinstance(value, dict):
        return value.get(name)
    return getattr(value, name, None)


def settings():
    if state["settings"] is None:
        import config
        state["settings"] = config.load_settings(config_file)
    return state["settings"]


def client():
    if state["client"] is None:
        from ding_api.client import DingTalkSheetClient
        state["client"] = DingTalkSheetClient(group(settings(), "dingding"), logging.getLogger("kelmar_sorter.dingtalk"))
    return state["client"]


def text(value):
    return "" if value is None else str(value).strip()


def handle(request):
    op = request.get("op")
    if op == "load_settings":
        dingding = group(settings(), "dingding")
        return {"workbook_id": text(member(dingding, "workbook_id")), "table_id": text(member(dingding, "table_id"))}
    if op == "read_record":
        return client().read_aitable_record(request["record_id"])
    if op == "update_record":
        return client().update_aitable_record(request["record_id"], request["fields"])
    if op == "read_sheet_all":
        return client().read_sheet_all()
    raise ValueError("unknown operation: %r" % (op,))


def jsonable(value):
    try:
        json.dumps(value, ensure_ascii=False)
        return value
    except (TypeError, ValueError):
        return json.loads(json.dumps(value, ensure_ascii=False, default=str))


for line in sys.stdin:
    if not line.strip():
        continue
    try:
        answer = {"ok": True, "result": jsonable(handle(json.loads(line)))}
    except BaseException as error:  # every failure is the operation's answer, not the helper's end
        answer = {"ok": False, "kind": type(error).__name__, "error": str(error)}
    protocol.write(json.dumps(answer, ensure_ascii=False) + "\n")
    protocol.flush()
