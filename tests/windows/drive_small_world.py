"""Drives one running `--demo WORLD --serve` program over its bridge, the way the page does:
read the catalog, match, plan, organize, validate. Writes what the run decided as JSON, in a form
that does not depend on the host, for comparison with another host's run of the same world.

    drive_small_world.py ADDRESS WORLD_AS_THE_PROGRAM_NAMES_IT OUTPUT_JSON

Made host-neutral (and nothing else):
- the world's own folder, which is another one for each run, becomes "<world>": the Linux program
  names it /tmp/…, Kelmar.exe under Wine Z:\\tmp\\…;
- the separators of paths below it become "/", in its full paths as in those relative to it
  (output\\9-…\\送审图 on Windows): each program writes its host's separator;
- the links to the table's style images name each demo's own coordinator (its port) and are
  signed for the moment they were made: they become "<coordinator>/files/NAME", and the ten hex
  digits that name a downloaded style image after its link (audit/style-images/SPU-STEM-ID.JPG)
  become "<link>";
- the times of the run (created_at, saved_at, …) are left out: two runs never happen at once;
- the styles the match could not place are listed by style number: the match checks styles in
  parallel and lists those in the order they finish, on any host.
"""
import json
import re
import sys
import time
import urllib.request

# Keys whose values are the moment of the run.
TIMES = {"created_at", "saved_at", "completed_at", "started_at", "finished_at", "time", "at", "updated_at"}
SIGNED_LINK = re.compile(r"http://127\.0\.0\.1:\d+/files/([^?]*)\?Expires=\d+&Signature=[0-9a-f]+")
# A path relative to the world: it starts with one of the world's own folders.
RELATIVE = re.compile(r"^(photos|output|audit|logos|index|table-files)[\\/]")
LINK_NAMED = re.compile(r"^(<world>/audit/style-images/.*-)[0-9a-f]{10}(\.\w+)$")


def call(base, token, op, args=()):
    request = urllib.request.Request(f"{base}/api/{op}", data=json.dumps(list(args)).encode(),
                                     headers={"X-Kelmar-Token": token}, method="POST")
    with urllib.request.urlopen(request, timeout=600) as reply:
        return json.loads(reply.read())


def run(base, token, op, args=()):
    """One operation to its end: its answer and the state afterwards."""
    answer = call(base, token, op, args)
    if answer.get("ok") is False:
        raise RuntimeError(f"{op} refused: {answer.get('message')}")
    while True:
        state = call(base, token, "get_state")
        if not state.get("busy"):
            break
        time.sleep(0.1)
    if state.get("error"):
        raise RuntimeError(f"{op}: {state.get('message')}")
    return answer, state


def neutral(value, world):
    prefixes = sorted({world, world.replace("\\", "/")}, key=len, reverse=True)

    def text(s):
        s = SIGNED_LINK.sub(r"<coordinator>/files/\1", s)
        for prefix in prefixes:
            if s.startswith(prefix):
                return LINK_NAMED.sub(r"\1<link>\2", "<world>" + s[len(prefix):].replace("\\", "/"))
        if RELATIVE.match(s):
            return s.replace("\\", "/")
        return s

    if isinstance(value, dict):
        return {k: neutral(v, world) for k, v in value.items() if k not in TIMES}
    if isinstance(value, list):
        return [neutral(v, world) for v in value]
    if isinstance(value, str):
        return text(value)
    return value


def main():
    address, world, output = sys.argv[1:4]
    # "plan" ends the road after the plan (no organize, no validation).
    until = sys.argv[4] if len(sys.argv) > 4 else "validate"
    base, token = address.split("/?", 1)[0], address.split("token=", 1)[1]
    record = {}

    def keep(state, *keys):
        return {k: state.get(k) for k in keys}

    _, state = run(base, token, "refresh_catalog")
    record["catalog"] = keep(state, "source", "items", "message")
    _, state = run(base, token, "match_catalog")
    record["match"] = keep(state, "local_scan", "auto_matched_spus", "auto_match_details", "auto_matched_local_images",
                           "match_stats", "unmatched_summary", "items", "message")
    for group in record["match"]["unmatched_summary"].values():
        group["items"].sort(key=lambda item: json.dumps(item, ensure_ascii=False, sort_keys=True))
    answer = call(base, token, "create_plan")
    if answer.get("ok") is False:
        raise RuntimeError(f"create_plan refused: {answer.get('message')}")
    record["plan"] = keep(call(base, token, "get_state"), "tasks", "message")
    if until == "plan":
        with open(output, "w", encoding="utf-8") as f:
            json.dump(neutral(record, world), f, ensure_ascii=False, indent=1, sort_keys=True)
        return
    _, state = run(base, token, "organize")
    record["organize"] = keep(state, "organize_result", "message")
    record["organize"]["undo_eligible"] = state["undo"]["eligible_count"]
    record["validate"] = call(base, token, "validate_current")
    with open(output, "w", encoding="utf-8") as f:
        json.dump(neutral(record, world), f, ensure_ascii=False, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
