#!/usr/bin/env python3
"""A stand-in for `kelmar-sorter --serve`, used by the page tests and the page benchmark.

It serves the static page and the bridge's HTTP contract (POST /api/{operation} with the
X-Kelmar-Token header and a JSON array of arguments) over a small invented world: a catalog
of styles, a photo folder with fronts, backs and a brand label, and one style whose back
photo is missing. Operations change the state record the way the program does, with `busy`
and `progress` while they "run", and refuse with the program's own texts.

Prints one line `http://127.0.0.1:{port}/?token={token}` on standard output once it listens.
"""

import argparse
import base64
import copy
import hashlib
import json
import os
import secrets
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

VERSION = "1.1.11"
STATIC_DEFAULT = Path(__file__).resolve().parents[2] / "kelmar_sorter" / "webui" / "static"
BUSY = "已有任务正在执行，请稍候。"
XSS_SPU = "<IMG/SRC=X/ONERROR=WINDOW.__XSS=1>"
XSS_TEXT = '<img src=x onerror="window.__xss=1">'


def now_text(ahead=0):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() + max(0, ahead)))


def tiny_png(path, rgb, stripe):
    """Writes a 48 x 48 PNG: a coloured square with a darker stripe, so thumbnails differ."""
    w = h = 48
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            on = abs(x - y - stripe) < 6
            rows.extend(bytes(c // 2 for c in rgb) if on else bytes(rgb))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(png)


class World:
    """The files on disk: photo folder, style downloads, output root."""

    def __init__(self, root, styles):
        self.root = Path(root).resolve()
        self.photos = self.root / "photos"
        self.styles = self.root / "style-images"
        self.output = self.root / "output"
        self.audit = self.root / "audit"
        for d in (self.photos, self.styles, self.output, self.audit):
            d.mkdir(parents=True, exist_ok=True)
        self.catalog = []  # dicts: spu, record_id, category, image, front, back, style_file
        categories = ["T恤", "卫衣", "外套", "连衣裙"]
        n = 1000
        for i in range(styles):
            spu = f"KM24A{i + 1:03d}"
            front = self.photos / f"IMG_{n}.png"
            back = self.photos / f"IMG_{n + 1}.png"
            n += 10
            color = (60 + 40 * (i % 5), 120 + 20 * (i % 4), 200 - 30 * (i % 6))
            tiny_png(front, color, i * 3)
            if i != 1:  # the second style has no back photo
                tiny_png(back, (color[2], color[1], color[0]), i * 3 + 10)
            style_file = self.styles / f"{spu}-style-{i:010x}.png"
            tiny_png(style_file, color, i * 3)
            self.catalog.append({
                "spu": spu, "record_id": f"rec{i + 1:04d}", "category": categories[i % len(categories)],
                "image": f"{spu}.jpg", "front": str(front), "back": str(back) if i != 1 else "",
                "style_file": str(style_file), "matchable": i != styles - 1,
            })
        # A style with markup in its texts; it must show as text.
        xss_front = self.photos / "IMG_9000.png"
        tiny_png(xss_front, (200, 80, 80), 5)
        tiny_png(self.photos / "IMG_9001.png", (80, 80, 200), 15)
        xss_style = self.styles / "xss-style.png"
        tiny_png(xss_style, (200, 80, 80), 5)
        self.catalog.append({"spu": XSS_SPU, "record_id": "rec9000", "category": XSS_TEXT, "image": f"{XSS_TEXT}.jpg",
                             "front": str(xss_front), "back": str(self.photos / "IMG_9001.png"),
                             "style_file": str(xss_style), "matchable": True})
        tiny_png(self.photos / "TRVO-A.png", (230, 230, 230), 0)
        tiny_png(self.photos / "IMG_7777.png", (90, 90, 90), 7)  # a photo nothing uses

    def snapshot_rows(self):
        rows = [{"__record_id": c["record_id"], "spu": c["spu"], "category": c["category"], "image": c["image"]}
                for c in self.catalog]
        rows.append({"spu": "KM24B999", "category": "T恤", "image": "KM24B999.jpg"})  # no record id
        return rows

    def scan(self, path):
        rec = {"ready": False, "path": str(path or "").strip(), "total_images": 0, "candidate_images": 0,
               "marked_images": 0, "logo_like_images": 0, "other_images": 0, "image_paths": [],
               "message": "还没有选择商品图片目录"}
        if not rec["path"]:
            return rec
        p = Path(rec["path"])
        if not p.is_dir():
            rec["message"] = "商品图片目录不存在或不可访问"
            return rec
        files = sorted(str(f) for f in p.rglob("*") if f.suffix.lower() in {".png", ".jpg", ".jpeg"})
        logos = [f for f in files if Path(f).stem.lower().startswith("trvo")]
        cand = len(files) - len(logos)
        rec.update(ready=cand > 0, total_images=len(files), candidate_images=cand, logo_like_images=len(logos),
                   image_paths=files,
                   message=f"已扫描本地素材 {len(files)} 张，可匹配原图 {cand} 张" if cand else
                   f"已扫描本地素材 {len(files)} 张，但没有可匹配原图")
        return rec


def initial_state(world, ui):
    return {
        "version": VERSION, "busy": False, "operation": "", "message": "准备就绪，请读取钉钉商品表。", "error": "",
        "source": {},
        "local_scan": {"ready": False, "path": "", "total_images": 0, "candidate_images": 0, "marked_images": 0,
                       "logo_like_images": 0, "other_images": 0, "image_paths": [], "message": "还没有选择商品图片目录"},
        "items": [], "auto_matched_spus": [], "auto_matched_local_images": {}, "auto_match_details": [],
        "auto_match_count": 0, "match_stats": {},
        "style_precache": {"completed": False, "row_count": 0, "url_count": 0, "downloaded_count": 0,
                           "already_cached_count": 0, "failed_count": 0, "cache_updated_count": 0,
                           "active_cache_count": 0, "errors": []},
        "background_precache": {"enabled": True, "running": False, "interval_seconds": 3600, "last_started_at": "",
                                "last_finished_at": "", "next_run_at": "", "last_message": "后台款式图缓存等待启动",
                                "last_error": "", "last_stats": {}},
        "selected_count": 0, "selected_spus": [], "include_completed_for_test": bool(ui.get("include_completed_for_test")),
        "tasks": [],
        "unmatched_summary": {"unmatched_dingtalk": {"count": 0, "items": []}, "missing_review": {"count": 0, "items": []},
                              "unused_source": {"count": 0, "scanned": 0, "items": []}},
        "plan_ready": False, "index_synced": False, "validation_ready": False, "manual_review_approved": False,
        "progress": {},
        "local_writeback": initial_local_writeback(),
        "writeback": {"enabled": False, "armed": False, "prepared": False, "confirmation": "", "manifest": "", "completed": False},
        "undo": {"available": False, "manifest": "", "eligible_count": 0, "previewed": False, "completed": False,
                 "preview": {}, "result": {}},
        "update": {"current_version": VERSION, "manifest_url": "https://updates.invalid/kelmar-sorter/latest.json",
                   "available": False, "latest_version": "", "download_url": "", "package_path": "", "message": "未检查更新。"},
        "paths": {}, "config_paths": {}, "environment_checks": [], "local_index_binding": {}, "logs": [],
    }


def initial_local_writeback(count=0):
    return {"completed": False, "saved": False, "locked": False, "count": count, "backup": "", "pending_workbook": "",
            "warning": "", "error": "", "warnings": []}


class Refusal(Exception):
    pass


class Bridge:
    def __init__(self, world, step_seconds):
        self.world = world
        self.step = step_seconds
        self.lock = threading.RLock()
        self.ui = {}
        self.snapshot = None
        self.plan = None  # list of task dicts
        self.selection = set()
        self.thread = None
        self.files = {}  # review_dir -> list of file names (virtual review folders)
        self.saved_snapshot = None
        self.config = {"razuz_python_app": str(world.root / "razuz"), "razuz_config": str(world.root / "razuz" / "config.ini"),
                       "queue_env": str(world.root / "queue.env"), "local_index": str(world.root / "0-检索汇总表.xlsx"),
                       "audit_root": str(world.audit), "style_download_root": str(world.styles)}
        (world.root / "queue.env").write_text("KELMAR_QUEUE_URL=http://127.0.0.1:9/\n", encoding="utf-8")
        (world.root / "0-检索汇总表.xlsx").write_bytes(b"PK")
        self.state = initial_state(world, self.ui)
        self.state["environment_checks"] = self.env_checks()

    # ----- helpers -----
    def log(self, message, level="info"):
        with self.lock:
            self.state["logs"].append({"time": time.strftime("%H:%M:%S"), "level": level, "message": message})
            del self.state["logs"][:-160]

    def progress(self, op, stage, index=0, total=0, spu="", folder=""):
        with self.lock:
            self.state["operation"] = op
            self.state["progress"] = {"stage": stage, "index": index, "total": total, "spu": spu, "folder_name": folder}
            if total:
                self.state["message"] = f"正在{stage} {index}/{total}：{spu}"
            else:
                self.state["message"] = f"正在{stage}" + (f"：{spu}" if spu else "")
        time.sleep(self.step)

    def start(self, name, work):
        with self.lock:
            if self.thread is not None and self.thread.is_alive():
                return {"ok": False, "message": BUSY}
            self.state.update(busy=True, operation=name, progress={}, error="", message="正在处理…")
            self.thread = threading.Thread(target=self.run, args=(work,), name=f"kelmar-{name}", daemon=True)
            self.thread.start()
        return {"ok": True, "message": "操作已开始"}

    def run(self, work):
        try:
            work()
        except Exception as err:  # the runner turns every failure into state
            with self.lock:
                self.state["error"] = str(err)
                self.state["message"] = "操作失败"
            self.log(str(err), "error")
        finally:
            with self.lock:
                self.state.update(busy=False, operation="", progress={})

    def paths(self):
        return {"config": str(self.world.root / "config.ini"), "local_index": self.config["local_index"],
                "audit_root": self.config["audit_root"], "photo_root": self.ui.get("photo_root", ""),
                "target_root": self.ui.get("target_root") or str(self.world.output),
                "logo_root": self.ui.get("logo_root", ""),
                "style_download_root": self.ui.get("style_download_root") or self.config["style_download_root"]}

    def binding(self):
        p = self.config["local_index"]
        if p and Path(p).is_file():
            return {"bound": True, "path": p, "message": "本地人工表已绑定"}
        return {"bound": False, "path": p, "message": "未选择有效的本地人工表"}

    def env_checks(self):
        b = self.binding()
        def row(key, label, ok, required, value, hint):
            return {"key": key, "label": label, "ok": ok, "required": required, "value": value,
                    "message": "正常" if ok else hint}
        c = self.config
        rows = [{"key": "local_index", "label": "本地人工表", "ok": b["bound"], "required": True, "value": b["path"], "message": b["message"]},
                row("audit_root", "缓存目录", Path(c["audit_root"]).is_dir(), True, c["audit_root"], "保存配置后会自动创建，建议放在软件目录 audit"),
                row("style_download_root", "钉钉款式图下载目录", Path(c["style_download_root"]).is_dir(), False, c["style_download_root"], "保存配置后会自动创建"),
                row("razuz_python_app", "内置钉钉客户端", Path(c["razuz_python_app"]).is_dir(), True, c["razuz_python_app"], "默认随软件发布；异常时可手动指定"),
                row("razuz_config", "内置钉钉配置", Path(c["razuz_config"]).is_file(), True, c["razuz_config"], "默认随软件发布；异常时可手动指定"),
                row("queue_env", "钉钉快照 queue.env", Path(c["queue_env"]).is_file(), True, c["queue_env"], "用于读取Orvik商品表快照")]
        rows.append({"key": "dws", "label": "钉钉写回通道", "ok": False, "required": True, "value": "",
                     "message": "未找到 dws，且内置钉钉配置不可用"})
        return rows

    def catalog_rows(self):
        rows = []
        counts = {}
        for r in self.snapshot["rows"]:
            counts[r["spu"]] = counts.get(r["spu"], 0) + 1
        for r in self.snapshot["rows"]:
            rid = r.get("__record_id", "")
            rows.append({"id": rid or f"第 {self.snapshot['rows'].index(r) + 1} 行缺少 recordId", "spu": r["spu"],
                         "image": r["image"], "style_image_urls": [f"https://files.invalid/{r['spu']}.jpg?Expires=1"],
                         "category": r["category"], "path_filled": False, "writeback_path": "", "selected": False,
                         "duplicate": counts[r["spu"]] > 1, "processable": bool(rid)})
        rows.sort(key=lambda x: x["spu"], reverse=True)
        return rows

    def leftovers(self):
        s = self.state
        matched = set(s["auto_matched_spus"])
        unmatched = [{"spu": r["spu"], "image": r["image"], "category": r["category"], "reason": "未匹配到本地正面图"}
                     for r in s["items"] if r["processable"] and not r["path_filled"] and r["spu"] not in matched]
        missing = [{"spu": t["spu"], "folder_name": t["folder_name"], "category": t["category"], "review_dir": t["review_dir"],
                    "errors": t["validation"].get("errors", [])} for t in s["tasks"] if not t["validation"].get("ready")]
        used = set()
        for v in s["auto_matched_local_images"].values():
            used.update(v if isinstance(v, list) else [v])
        for rep in (s.get("organize_result") or {}).get("tasks", []):
            used.update(c["source"] for c in rep["copied"])
        scanned = [p for p in s["local_scan"].get("image_paths", []) if p]
        unused = [{"name": Path(p).name, "path": p} for p in scanned
                  if not Path(p).stem.lower().startswith("trvo") and p not in used]
        s["unmatched_summary"] = {"unmatched_dingtalk": {"count": len(unmatched), "items": unmatched[:10000]},
                                  "missing_review": {"count": len(missing), "items": missing[:10000]},
                                  "unused_source": {"count": len(unused), "scanned": len(scanned), "items": unused[:10000]}}

    def by_spu(self, spu):
        for c in self.world.catalog:
            if c["spu"] == spu:
                return c
        return None

    def validate(self, task):
        if task.get("folder_conflict"):
            return {"path": task["review_dir"], "ready": False, "errors": [task["folder_conflict"]], "files": [], "fronts": [],
                    "marked": [], "reverse_candidates": [], "logos": [], "folder_conflict": True}
        files = self.files.get(task["review_dir"], [])
        logos = [f for f in files if f.lower().startswith("trvo")]
        fronts = [f for f in files if f.startswith("front")]
        backs = [f for f in files if f.startswith("back")]
        errors = []
        if len(logos) != 1:
            errors.append(f"品牌标必须唯一，当前 {len(logos)} 个")
        if not fronts:
            errors.append("缺少正面图")
        if not backs:
            errors.append("缺少反面图")
        return {"path": task["review_dir"], "ready": not errors, "files": files, "logo": logos, "fronts": fronts, "pairs": [],
                "marked_required": False, "marked_optional_reason": f"{task['category']} 不要求 P 图",
                "reverse_candidates": backs, "logo_check": {}, "errors": errors}

    def validate_all(self, op):
        tasks = self.plan or []
        results = []
        if tasks:
            self.progress(op, "校验送审图", 0, len(tasks))
        for i, t in enumerate(tasks):
            results.append(self.validate(t))
            if i % max(1, len(tasks) // 5) == 0 or i == len(tasks) - 1:
                self.progress(op, "校验送审图", i + 1, len(tasks), t["spu"], t["folder_name"])
        return results

    def refresh_tasks(self, results):
        with self.lock:
            by_path = {r["path"]: r for r in results}
            self.state["tasks"] = [dict(t, validation=by_path.get(t["review_dir"], {})) for t in (self.plan or [])]
            self.leftovers()

    def gate(self, results):
        if all(r.get("ready") for r in results) or self.state["manual_review_approved"]:
            return
        raise Refusal("仍有送审图未通过校验，请先人工确认缺图清单")

    def clear_matches(self):
        s = self.state
        self.selection = set()
        s.update(auto_matched_spus=[], auto_match_details=[], selected_spus=[], auto_matched_local_images={},
                 auto_match_count=0, selected_count=0)

    # ----- public operations -----
    def op_get_state(self):
        with self.lock:
            s = copy.deepcopy(self.state)
        s["local_scan"].pop("image_paths", None)
        matched = set(s["auto_matched_spus"])
        for r in s["items"]:
            r["auto_matched"] = r["spu"] in matched
        s["auto_match_count"] = len(s["auto_matched_spus"])
        s["selected_count"] = len(s["auto_matched_spus"])
        s["selected_spus"] = list(s["auto_matched_spus"])
        s["include_completed_for_test"] = bool(self.ui.get("include_completed_for_test"))
        s["paths"] = self.paths()
        s["config_paths"] = dict(config=str(self.world.root / "config.ini"), **self.config)
        s["local_index_binding"] = self.binding()
        return s

    def op_refresh_catalog(self):
        def work():
            self.progress("refresh_catalog", "读取钉钉最新数据")
            time.sleep(self.step * 4)
            snap = {"source_name": "Orvik商品表", "saved_at": now_text(), "rows": self.world.snapshot_rows()}
            with self.lock:
                self.snapshot = snap
                self.saved_snapshot = snap
                self.plan = None
                rows = self.catalog_rows()
                todo = sum(1 for r in rows if r["processable"] and not r["path_filled"])
                s = self.state
                s["source"] = {"name": snap["source_name"], "saved_at": snap["saved_at"], "row_count": len(snap["rows"]),
                               "pending_count": len(snap["rows"])}
                s["items"] = rows
                self.clear_matches()
                s["match_stats"] = {}
                s["tasks"] = []
                s.update(plan_ready=False, index_synced=False, validation_ready=False, manual_review_approved=False)
                s["local_writeback"] = initial_local_writeback()
                s["writeback"] = {"enabled": False, "armed": False, "prepared": False, "confirmation": "", "manifest": "", "completed": False}
                s["message"] = f"钉钉只读快照已更新，共 {len(rows)} 个有效款号；{todo} 个未填写路径；active 款式图缓存 {len(rows)} 条"
                self.leftovers()
            self.log(f"只读获取钉钉数据完成：{len(rows)} 个款号；待匹配 {todo} 个")
        return self.start("refresh_catalog", work)

    def op_restore_cached_state(self):
        def work():
            self.progress("restore_cached_state", "恢复上次任务记录")
            with self.lock:
                self.snapshot = self.saved_snapshot
                self.plan = None
                self.clear_matches()
                s = self.state
                s["items"] = self.catalog_rows() if self.snapshot else []
                s["tasks"] = []
                s.update(plan_ready=False, index_synced=False, validation_ready=False, manual_review_approved=False)
                if self.snapshot:
                    s["source"] = {"name": "Orvik商品表", "saved_at": self.snapshot["saved_at"],
                                   "row_count": len(self.snapshot["rows"]), "pending_count": len(self.snapshot["rows"])}
                n = len(s["items"])
                s["message"] = f"已恢复上次记录：{n} 条"
                self.leftovers()
            self.log(f"手动恢复上次记录：{n} 条")
        return self.start("restore_cached_state", work)

    def op_match_catalog(self):
        with self.lock:
            if not self.snapshot:
                raise Refusal("没有可用的钉钉快照；首次使用或钉钉有更新时才需要点击“读取最新数据”")
            photo = self.ui.get("photo_root", "").strip()
            if not photo or not Path(photo).is_dir():
                raise Refusal("请先选择有效的商品图片目录，再开始匹配")
            self.state["local_scan"] = self.world.scan(photo)
            if not self.state["local_scan"]["ready"]:
                raise Refusal(self.state["local_scan"]["message"] or "本地素材还没有可匹配图片")
            if self.thread is not None and self.thread.is_alive():
                return {"ok": False, "message": BUSY}
        def work():
            rows = [r for r in self.state["items"] if r["processable"] and not r["path_filled"]]
            matched, images, reasons = [], {}, []
            for i, r in enumerate(rows):
                self.progress("match_catalog", "exact_match", i + 1, len(rows), r["spu"])
                c = self.by_spu(r["spu"])
                if c and c["matchable"]:
                    matched.append(r["spu"])
                    images[r["spu"]] = c["front"]
                else:
                    reasons.append({"spu": r["spu"], "image": r["image"], "category": r["category"],
                                    "reason": "款式图已检查，但本地目录没有同一张图", "detail": ""})
            matched.sort()
            stats = {"pending_count": len(rows), "style_checked_count": len(rows), "download_error_count": 0,
                     "matched_count": len(matched), "cache_matched_count": 0, "visual_matched_count": 0,
                     "review_path_checked_count": 0, "review_path_matched_count": 0, "unmatched_reasons": reasons}
            message = f"本地图片 SHA/视觉确认完成：{len(matched)} 个款号；缓存命中 0 款，已检查款式图 {len(rows)} 张"
            with self.lock:
                s = self.state
                self.selection = set(matched)
                self.plan = None
                s.update(auto_matched_spus=matched, auto_matched_local_images=images, auto_match_count=len(matched),
                         selected_count=len(matched), selected_spus=list(matched), tasks=[], plan_ready=False,
                         index_synced=False, validation_ready=False, manual_review_approved=False, match_stats=stats,
                         match_diagnostics=str(self.world.audit / "match-diagnostics-latest.json"), message=message)
                s["auto_match_details"] = self.details()
                self.leftovers()
            self.log(message)
            if reasons:
                self.log("二阶段未匹配样例：" + "；".join(f"{r['spu']}:{r['reason']}" for r in reasons[:20]), "warning")
        return self.start("match_catalog", work)

    def details(self):
        out = []
        for spu in self.state["auto_matched_spus"]:
            c = self.by_spu(spu)
            local = self.state["auto_matched_local_images"].get(spu, "")
            out.append({"spu": spu, "category": c["category"], "row_count": 1, "style_images": [c["image"]],
                        "local_image_path": local, "local_image_name": Path(local).name if local else "",
                        "status": "已匹配" if local else "已选中但缺少本地图片路径", "style_image_path": c["style_file"]})
        return out

    def op_set_selected(self, spu, selected=True):
        norm = "".join(str(spu).split()).upper()
        with self.lock:
            rows = [r for r in self.state["items"] if r["spu"] == norm and r["processable"]]
            if not rows:
                raise Refusal("该款号不存在或缺少记录编号")
            (self.selection.add if selected else self.selection.discard)(norm)
            for r in self.state["items"]:
                if r["spu"] == norm:
                    r["selected"] = bool(selected)
        return {"ok": True, "message": "选择已更新"}

    def op_select_visible(self, spus=None, selected=True):
        wanted = {"".join(str(s).split()).upper() for s in (spus or []) if str(s).strip()}
        with self.lock:
            for r in self.state["items"]:
                if r["processable"] and r["spu"] in wanted:
                    r["selected"] = bool(selected)
                    (self.selection.add if selected else self.selection.discard)(r["spu"])
        return {"ok": True, "message": "批量选择已更新"}

    def build_plan(self, spus):
        tasks = []
        for seq, spu in enumerate(sorted(spus), start=101):
            c = self.by_spu(spu)
            folder = f"{seq}-{spu}"
            review = str(self.world.output / f"{seq}-{spu.replace('/', '_')}" / "送审图")
            tasks.append({"record_id": c["record_id"], "index_row": seq, "sequence": seq, "spu": spu, "image_name": c["image"],
                          "category": c["category"], "folder_name": folder, "target_root": str(self.world.output),
                          "review_dir": review, "style_image_url": "", "record_ids": [c["record_id"]], "image_names": [c["image"]],
                          "style_image_urls": [], "existing_index_row": False, "folder_conflict": "", "folder_conflict_checked": True})
        return tasks

    def op_create_plan(self):
        with self.lock:
            if not self.selection:
                raise Refusal("请先选择至少一个款号")
            if not self.snapshot:
                raise Refusal("请先读取钉钉商品表")
            self.plan = self.build_plan([s for s in self.selection if self.by_spu(s)])
            self.state.update(plan_ready=bool(self.plan), index_synced=False, validation_ready=False, manual_review_approved=False,
                              message=f"已生成 {len(self.plan)} 个文件夹计划")
            self.refresh_tasks([self.validate(t) for t in self.plan])
        return {"ok": True, "message": "归类计划已生成", "plan": str(self.world.audit / "plan-latest.json")}

    def op_preview_index(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        return {"ok": True, "message": "本地台账预览完成", "preview": {"rows": len(self.plan), "new_rows": len(self.plan)}}

    def op_apply_index(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        with self.lock:
            self.state.update(index_synced=True, message="本地台账已直接写回原表，并已自动备份原文件")
        return {"ok": True, "message": "本地台账已直接写回原表", "result": {"saved": True}}

    def op_write_local_index(self):
        if not self.plan:
            raise Refusal("请先完成第 3 步，生成整理计划")
        self.gate([self.validate(t) for t in self.plan])
        def work():
            n = len(self.plan)
            self.progress("write_local_index", "写回本地表格", 0, n)
            time.sleep(self.step * 3)
            with self.lock:
                self.state["local_writeback"] = dict(initial_local_writeback(n), completed=True, saved=True,
                                                     backup=str(self.world.root / "0-检索汇总表.backup.xlsx"))
                self.state["index_synced"] = True
                self.state["message"] = f"本地表格已直接写回原表：{n} 行"
            self.log(f"本地表格写回：{n} 行；saved=True locked=False")
        return self.start("write_local_index", work)

    def organize(self, op):
        reports = []
        tasks = self.plan
        for i, t in enumerate(tasks):
            c = self.by_spu(t["spu"])
            copied, warnings = [], []
            names = self.files.setdefault(t["review_dir"], [])
            for kind, src in (("front", c["front"]), ("back", c["back"]), ("trvo", str(self.world.photos / "TRVO-A.png"))):
                if not src:
                    warnings.append("未找到反面图")
                    continue
                name = f"{kind}-{Path(src).name}"
                if name not in names:
                    names.append(name)
                    copied.append({"source": src, "target": f"{t['review_dir']}/{name}", "status": "copied"})
            reports.append({"spu": t["spu"], "review_dir": t["review_dir"], "copied": copied, "warnings": warnings})
            self.progress(op, "复制图片", i + 1, len(tasks), t["spu"], t["folder_name"])
        eligible = sum(len(r["copied"]) for r in reports)
        undo = {"available": eligible > 0, "manifest": str(self.world.audit / "undo-current.json"), "eligible_count": eligible,
                "previewed": False, "completed": False, "preview": {}, "result": {}}
        return {"tasks": reports}, undo

    def op_start_selected_workflow(self):
        with self.lock:
            if not self.snapshot:
                raise Refusal("请先读取钉钉商品表")
            photo = self.ui.get("photo_root", "").strip()
            if not photo or not Path(photo).is_dir():
                raise Refusal("第一步还没完成：请选择有效的商品图片目录")
            if not self.binding()["bound"]:
                raise Refusal("第三步已阻止：" + self.binding()["message"])
            if not self.state["auto_matched_spus"]:
                raise Refusal("请先点击“匹配本地图片”，匹配成功后再开始整理")
            spus = list(self.state["auto_matched_spus"])
        def work():
            self.progress("auto_workflow", "筛选钉钉记录", 1, 5)
            self.progress("auto_workflow", "生成整理计划", 2, 5)
            plan = self.build_plan(spus)
            self.progress("auto_workflow", "保存整理计划", 3, 5)
            self.progress("auto_workflow", "开始复制图片", 0, len(plan))
            previous = self.plan
            self.plan = plan
            try:
                result, undo = self.organize("auto_workflow")
                results = self.validate_all("auto_workflow")
            except Exception:
                self.plan = previous
                raise
            self.progress("auto_workflow", "刷新整理结果", len(plan), len(plan))
            ready = sum(1 for r in results if r["ready"])
            warnings = sum(len(r["warnings"]) for r in result["tasks"])
            with self.lock:
                s = self.state
                s.update(plan_ready=True, index_synced=False, organize_result=result, undo=undo,
                         validation_ready=ready == len(results), manual_review_approved=False,
                         local_writeback=initial_local_writeback(len(plan)))
                s["writeback"].update(prepared=False, confirmation="", manifest="", completed=False)
                s["message"] = f"整理完成：{ready}/{len(results)} 个款号素材齐全；请到第 5 步写回本地表格或钉钉"
                self.refresh_tasks(results)
            self.log(f"一键整理完成：{len(plan)} 个款号；{warnings} 条提示")
        return self.start("auto_workflow", work)

    def op_organize(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        photo = self.ui.get("photo_root", "").strip()
        if not photo or not Path(photo).is_dir():
            raise Refusal("请先选择有效的商品图片目录")
        def work():
            result, undo = self.organize("organize")
            results = self.validate_all("organize")
            warnings = sum(len(r["warnings"]) for r in result["tasks"])
            with self.lock:
                self.state.update(organize_result=result, undo=undo, validation_ready=all(r["ready"] for r in results),
                                  manual_review_approved=False,
                                  message=f"文件归类完成：{warnings} 条需要人工补充" if warnings else "文件归类完成")
                self.refresh_tasks(results)
        return self.start("organize", work)

    def op_validate_current(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        results = self.validate_all("validate")
        ready = sum(1 for r in results if r["ready"])
        with self.lock:
            self.state.update(validation_ready=ready == len(results), manual_review_approved=False,
                              message=f"送审图校验完成：{ready}/{len(results)} 合格")
            self.refresh_tasks(results)
        self.log(f"送审图校验：{ready}/{len(results)} 合格")
        return {"ok": True, "message": self.state["message"], "ready": ready == len(results), "tasks": results}

    def op_approve_missing_review(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        results = self.validate_all("validate")
        ready = sum(1 for r in results if r["ready"])
        missing = len(results) - ready
        conflicts = sum(1 for r in results if r.get("folder_conflict"))
        message = (f"已人工确认缺图/冲突清单：{missing} 个需人工关注款允许继续回写" if missing else "送审图齐全，已确认可以继续回写")
        with self.lock:
            self.state.update(validation_ready=missing == 0, manual_review_approved=True, message=message)
            self.refresh_tasks(results)
        self.log(message, "warning" if missing or conflicts else "info")
        return {"ok": True, "message": message, "ready": missing == 0, "manual_review_approved": True,
                "missing_count": missing, "conflict_count": conflicts, "tasks": results}

    def op_preview_undo_current(self):
        u = self.state["undo"]
        if not (u["available"] and u["manifest"]):
            raise Refusal("本次任务没有可撤销的软件复制文件")
        def work():
            self.progress("preview_undo", "预览撤销范围")
            n = u["eligible_count"]
            with self.lock:
                self.state["undo"].update(previewed=True, preview={"dry_run": True, "counts": {"would_delete": n, "deleted": 0, "skipped": 0, "failed": 0}})
                self.state["message"] = f"撤销预览完成：将删除 {n} 个本次复制文件；人工新增或修改的文件不会删除"
            self.log(self.state["message"], "warning")
        return self.start("preview_undo", work)

    def op_undo_current(self, confirmation="", acknowledged=False):
        u = self.state["undo"]
        if not (u["available"] and u["manifest"]):
            raise Refusal("本次任务没有可撤销内容")
        if not u["previewed"]:
            raise Refusal("请先预览撤销范围")
        if not acknowledged:
            raise Refusal("请勾选“我已核对撤销范围”")
        if str(confirmation).strip() != "撤销本次任务":
            raise Refusal("请输入完整确认语句：撤销本次任务")
        def work():
            self.progress("undo_current", "撤销本次整理")
            deleted = 0
            for rep in self.state["organize_result"]["tasks"]:
                names = self.files.get(rep["review_dir"], [])
                for c in rep["copied"]:
                    name = Path(c["target"]).name
                    if name in names:
                        names.remove(name)
                        deleted += 1
            results = self.validate_all("undo_current") if self.plan else []
            msg = f"本次本地整理已撤销：删除 {deleted} 项，保留 0 项，失败 0 项；本地表格和钉钉数据未回滚"
            with self.lock:
                self.state["undo"].update(available=False, completed=True,
                                          result={"counts": {"deleted": deleted, "skipped": 0, "failed": 0, "would_delete": 0}})
                self.state.update(validation_ready=False, manual_review_approved=False, message=msg)
                if self.plan:
                    self.refresh_tasks(results)
            self.log(msg, "warning")
        return self.start("undo_current", work)

    def op_add_review_files(self, spu):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        norm = "".join(str(spu).split()).upper()
        if not any(t["spu"] == norm for t in self.plan):
            raise Refusal("未找到该款号的计划")
        raise Refusal("窗口尚未准备好")

    def op_open_path(self, path):
        target = os.path.expanduser(str(path))
        known = any(target == t["review_dir"] for t in (self.plan or []))
        if not (Path(target).exists() or known):
            raise Refusal(f"路径不存在：{target}")
        return {"ok": True, "message": "已打开文件夹"}

    def manifest(self):
        rows = [{"record_id": t["record_id"], "spu": t["spu"], "field": "平铺图路径", "current": "",
                 "target": str(Path(t["review_dir"]).parent), "will_overwrite": False, "already_same": False} for t in self.plan]
        digest = hashlib.sha256(json.dumps(rows, ensure_ascii=False).encode() + str(time.time()).encode()).hexdigest()
        return {"prepared": True, "confirmation": f"WRITE DINGTALK {len(rows)} {digest[:12]}",
                "manifest": str(self.world.audit / "writeback-pending.json"), "count": len(rows),
                "expires_at": now_text(1800), "preview_rows": rows, "completed": False}

    def commit_result(self):
        n = len(self.plan or [])
        return {"state": "COMPLETED", "count": n, "failed_count": 0, "skipped_count": 0, "unverified_count": 0, "results": [],
                "manifest": str(self.world.audit / "writeback-pending.json"),
                "result": str(self.world.audit / "writeback-pending.result.json"), "error": ""}

    def op_set_writeback_armed(self, enabled):
        with self.lock:
            self.state["writeback"]["armed"] = bool(enabled)
            msg = "本次已启用真实写入钉钉；请继续核对清单" if enabled else "本次钉钉真实写入已关闭"
            self.state["message"] = msg
        self.log(msg, "warning" if enabled else "")
        return {"ok": True, "message": msg, "armed": bool(enabled)}

    def op_prepare_writeback_manifest(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        self.gate(self.validate_all("validate"))
        def work():
            self.progress("prepare_writeback", "生成钉钉写回清单")
            m = self.manifest()
            with self.lock:
                self.state["writeback"].update(m)
                self.state["message"] = "钉钉写回清单已生成；尚未写入"
            self.log("钉钉写回清单已生成，未执行写入", "warning")
        return self.start("prepare_writeback", work)

    def op_commit_writeback_manifest(self, confirmation="", acknowledged=False):
        wb = self.state["writeback"]
        if not acknowledged:
            raise Refusal("必须勾选“我已核对写入范围”")
        if not wb["armed"]:
            raise Refusal("未勾选“本次启用真实写入钉钉”，拒绝写入")
        if not (wb["prepared"] and wb["manifest"]):
            raise Refusal("请先生成新的写回清单")
        if confirmation != wb["confirmation"]:
            raise Refusal("确认语句不完全一致")
        return self.start("commit_writeback", self.commit_work)

    def commit_work(self):
        n = len(self.plan or [])
        for i, t in enumerate(self.plan or []):
            self.progress("commit_writeback", "写入钉钉并回读校验", i + 1, n, t["spu"])
        res = self.commit_result()
        with self.lock:
            self.state["writeback"].update(completed=True, prepared=False, result=res)
            self.state["message"] = f"钉钉写回完成：{res['count']} 条"
        self.log(self.state["message"], "warning")

    def op_commit_prepared_writeback(self):
        wb = self.state["writeback"]
        if not (wb["prepared"] and wb["manifest"]):
            raise Refusal("请先生成钉钉回写清单")
        return self.start("commit_writeback", self.commit_work)

    def op_write_dingtalk_paths(self):
        if not self.plan:
            raise Refusal("请先生成归类计划")
        self.gate(self.validate_all("validate"))
        def work():
            self.progress("write_dingtalk", "生成钉钉写回清单", 1, 3)
            self.state["writeback"].update(self.manifest(), enabled=True, armed=True)
            self.progress("write_dingtalk", "写入钉钉", 2, 3)
            res = self.commit_result()
            self.progress("write_dingtalk", "钉钉写回完成", 3, 3)
            with self.lock:
                self.state["writeback"].update(enabled=True, armed=False, completed=True, prepared=False, result=res)
                self.state["message"] = f"钉钉写回完成：{res['count']} 条"
        return self.start("write_dingtalk", work)

    def op_one_click_writeback(self):
        if not self.plan:
            raise Refusal("请先完成第 3 步，生成整理计划")
        self.gate(self.validate_all("validate"))
        def work():
            n = len(self.plan)
            self.progress("one_click_writeback", "写回本地表格", 1, 4)
            with self.lock:
                self.state["local_writeback"] = dict(initial_local_writeback(n), completed=True, saved=True)
                self.state["index_synced"] = True
            self.progress("one_click_writeback", "生成钉钉写回清单", 2, 4)
            self.state["writeback"].update(self.manifest(), enabled=True, armed=True, result={})
            self.progress("one_click_writeback", "写入钉钉并回读校验", 3, 4)
            res = self.commit_result()
            self.progress("one_click_writeback", "回写完成", 4, 4)
            with self.lock:
                self.state["writeback"].update(completed=True, prepared=False, armed=False, result=res)
                self.state["message"] = f"一键回写完成：本地表格 {n} 行；钉钉写入 {res['count']} 条"
        return self.start("one_click_writeback", work)

    def op_save_paths(self, values=None):
        values = values or {}
        new = {k: str(values.get(k) or "").strip() for k in ("photo_root", "target_root", "logo_root", "style_download_root")}
        changed = new["photo_root"] != self.ui.get("photo_root", "") or new["style_download_root"] != self.ui.get("style_download_root", "")
        self.ui.update(new)
        scan = self.world.scan(new["photo_root"])
        with self.lock:
            self.state["local_scan"] = scan
            if changed:
                self.clear_matches()
                self.state["match_stats"] = {}
            self.leftovers()
        return {"ok": True, "message": scan["message"], "paths": self.paths(), "local_scan": scan}

    def op_set_include_completed_for_test(self, enabled):
        self.ui["include_completed_for_test"] = bool(enabled)
        with self.lock:
            self.clear_matches()
            self.state["include_completed_for_test"] = bool(enabled)
            self.state["message"] = ("已开启测试范围：读取全表并包含已有平铺路径款；请重新读取最新数据。" if enabled
                                     else "已关闭测试范围：只处理没有平铺路径的款；请重新读取最新数据。")
            self.leftovers()
        return {"ok": True, "message": self.state["message"], "enabled": bool(enabled)}

    def op_save_config_paths(self, values=None):
        if self.thread is not None and self.thread.is_alive():
            raise Refusal("正在处理任务，完成后再修改基础路径")
        values = values or {}
        li = str(values.get("local_index") or "").strip()
        if li and not li.lower().endswith((".xlsx", ".xlsm")):
            raise Refusal("本地人工表绑定失败：本地人工表必须是 .xlsx 或 .xlsm 文件")
        for k, v in values.items():
            if k in self.config and str(v).strip():
                self.config[k] = str(v).strip()
        with self.lock:
            self.snapshot = None
            self.plan = None
            self.selection = set()
            s = self.state
            s.update(source={}, items=[], tasks=[], plan_ready=False, index_synced=False, validation_ready=False,
                     manual_review_approved=False, error="", message="基础路径已保存，请重新读取钉钉商品表")
            s["environment_checks"] = self.env_checks()
        self.log("基础路径配置已更新")
        return {"ok": True, "message": "基础路径已保存", "config_paths": dict(self.config), "environment_checks": self.env_checks()}

    def op_choose_config_path(self, field):
        if field not in self.config:
            raise Refusal("不支持的基础路径字段")
        raise Refusal("窗口尚未准备好")

    def op_choose_folder(self, field):
        if field not in ("photo_root", "target_root", "logo_root", "style_download_root"):
            raise Refusal("不支持的目录字段")
        raise Refusal("窗口尚未准备好")

    def op_refresh_environment_checks(self):
        with self.lock:
            self.state["environment_checks"] = self.env_checks()
        return {"ok": True, "message": "环境检测已刷新", "environment_checks": self.state["environment_checks"]}

    def op_precache_style_images(self):
        if not self.snapshot:
            raise Refusal("请先读取钉钉最新数据，再预缓存款式图")
        def work():
            n = len(self.world.catalog)
            for i in range(n):
                self.progress("precache_style_images", "预缓存款式图", i + 1, n)
            stats = {"row_count": n, "url_count": n, "already_cached_count": n, "downloaded_count": 0, "failed_count": 0,
                     "cache_updated_count": 0, "active_cache_count": n, "errors": []}
            msg = f"款式图预缓存完成：目标 {n} 款 / {n} 张，新下载 0 张，复用 {n} 张，失败 0 张"
            with self.lock:
                self.state["style_precache"] = dict(completed=True, **stats)
                self.state["message"] = msg
            self.log(msg)
        return self.start("precache_style_images", work)

    def op_start_background_precache_service(self, initial_delay_seconds=20, interval_seconds=3600):
        with self.lock:
            self.state["background_precache"].update(enabled=True, running=False, interval_seconds=int(interval_seconds),
                                                     last_message="后台款式图缓存已启动", last_error="",
                                                     next_run_at=now_text(initial_delay_seconds))
        return None

    def op_stop_background_precache_service(self):
        with self.lock:
            self.state["background_precache"].update(enabled=False, next_run_at="", last_message="后台款式图缓存已停止")
        return None

    def op_trigger_background_precache(self):
        with self.lock:
            bg = self.state["background_precache"]
            if self.thread is not None and self.thread.is_alive():
                bg.update(running=False, last_message="前台任务进行中，本轮后台缓存跳过", last_error="", next_run_at=now_text(3600))
            else:
                bg.update(last_started_at=now_text(), last_finished_at=now_text(), last_message="后台款式图缓存完成：目标 0 款 / 0 张，新下载 0 张，复用 0 张，失败 0 张")
        return {"ok": True, "message": "后台款式图缓存已开始"}

    def op_check_for_updates(self):
        def work():
            self.progress("check_update", "检查更新")
            url = self.state["update"]["manifest_url"]
            err = "Name or service not known"
            msg = f"更新检查失败：{err}；地址：{url}"
            with self.lock:
                self.state["update"] = {"current_version": VERSION, "manifest_url": url, "available": False, "latest_version": "",
                                        "download_url": "", "sha256": "", "package_path": "", "message": msg}
                self.state["message"] = msg
            self.log(f"{msg}：{err}", "warning")
        return self.start("check_update", work)

    def op_install_update(self):
        if not self.state["update"]["available"]:
            raise Refusal("没有可安装的新版本，请先检查更新")
        return {"ok": False, "message": "更新信息不完整，请重新检查更新"}

    def thumbnail_allowed(self, path):
        listed = set(self.state["local_scan"].get("image_paths", []))
        listed.update(str(p) for p in self.world.styles.glob("*"))
        return str(path) in listed

    def op_get_thumbnail(self, path, size=96):
        if not self.thumbnail_allowed(path):
            return {"ok": False, "message": "不能预览这个文件", "data_url": ""}
        data = Path(path).read_bytes()
        return {"ok": True, "message": "", "data_url": "data:image/png;base64," + base64.b64encode(data).decode()}


class Handler(BaseHTTPRequestHandler):
    server_version = "kelmar-stand-in"

    def log_message(self, fmt, *args):
        pass

    def send_json(self, status, payload):
        body = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def host_ok(self):
        port = self.server.server_address[1]
        return self.headers.get("Host", "") in (f"127.0.0.1:{port}", f"localhost:{port}")

    def do_GET(self):
        if not self.host_ok():
            return self.send_json(403, {"ok": False, "message": "forbidden"})
        path = self.path.split("?", 1)[0]
        if path == "/":
            path = "/index.html"
        root = self.server.static_root
        target = (root / path.lstrip("/")).resolve()
        if root not in target.parents or not target.is_file():
            return self.send_json(404, {"ok": False, "message": "not found"})
        types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
                 ".png": "image/png", ".txt": "text/plain; charset=utf-8"}
        body = target.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", types.get(target.suffix, "application/octet-stream"))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if not self.host_ok() or self.headers.get("X-Kelmar-Token", "") != self.server.token:
            return self.send_json(403, {"ok": False, "message": "forbidden"})
        if not self.path.startswith("/api/"):
            return self.send_json(404, {"ok": False, "message": "not found"})
        name = self.path[len("/api/"):]
        fn = getattr(self.server.bridge, f"op_{name}", None) if name.isidentifier() else None
        if fn is None:
            return self.send_json(404, {"ok": False, "message": f"unknown operation: {name}"})
        try:
            length = int(self.headers.get("Content-Length") or 0)
            args = json.loads(self.rfile.read(length).decode("utf-8") or "null")
            if not isinstance(args, list):
                raise ValueError("body must be a JSON array")
        except (ValueError, UnicodeDecodeError) as err:
            return self.send_json(400, {"ok": False, "message": f"bad request: {err}"})
        try:
            result = fn(*args)
        except Refusal as refusal:
            result = {"ok": False, "message": str(refusal)}
        except TypeError as err:
            return self.send_json(400, {"ok": False, "message": f"bad arguments: {err}"})
        except Exception as err:
            return self.send_json(500, {"ok": False, "message": str(err)})
        self.send_json(200, result)


def preload_large(bridge, rows, matched, tasks):
    """A loaded world of the size the page must stay fast with: catalog rows, matched styles
    and tasks with validation, without touching the disk."""
    s = bridge.state
    items = []
    for i in range(rows):
        spu = f"KL{i:05d}"
        items.append({"id": f"rec{i:05d}", "spu": spu, "image": f"{spu}-款式图.jpg", "style_image_urls": [f"https://files.invalid/{spu}.jpg"],
                      "category": ["T恤", "卫衣", "外套", "连衣裙"][i % 4], "path_filled": False, "writeback_path": "",
                      "selected": False, "duplicate": False, "processable": True})
    items.sort(key=lambda r: r["spu"], reverse=True)
    spus = sorted(r["spu"] for r in items)[:matched]
    images = {spu: str(bridge.world.photos / f"{spu}.jpg") for spu in spus}
    bridge.snapshot = {"source_name": "Orvik商品表", "saved_at": now_text(), "rows": []}
    s.update(items=items, auto_matched_spus=spus, auto_matched_local_images=images,
             source={"name": "Orvik商品表", "saved_at": now_text(), "row_count": rows, "pending_count": rows})
    s["auto_match_details"] = [{"spu": spu, "category": "T恤", "row_count": 1, "style_images": [f"{spu}-款式图.jpg"],
                                "local_image_path": images[spu], "local_image_name": Path(images[spu]).name, "status": "已匹配",
                                "style_image_path": str(bridge.world.styles / f"{spu}.jpg")} for spu in spus]
    plan = []
    for i, spu in enumerate(spus[:tasks]):
        review = str(bridge.world.output / f"{i + 1}-{spu}" / "送审图")
        plan.append({"record_id": f"rec{i:05d}", "index_row": i + 2, "sequence": i + 1, "spu": spu, "image_name": f"{spu}.jpg",
                     "category": "T恤", "folder_name": f"{i + 1}-{spu}", "target_root": str(bridge.world.output), "review_dir": review,
                     "style_image_url": "", "record_ids": [], "image_names": [], "style_image_urls": [], "existing_index_row": False,
                     "folder_conflict": "", "folder_conflict_checked": True})
        bridge.files[review] = ["front-1.jpg", "trvo-a.jpg"] + (["back-2.jpg"] if i % 7 else [])
    bridge.plan = plan
    s["plan_ready"] = True
    bridge.refresh_tasks([bridge.validate(t) for t in plan])
    for i in range(160):
        bridge.log(f"预载日志 {i}", ["info", "warning", "error"][i % 3])


def bench_touch(bridge):
    """Changes every part of the state record, for timing a full re-render."""
    with bridge.lock:
        s = bridge.state
        stamp = time.time()
        s["message"] = f"基准刷新 {stamp}"
        for r in s["items"]:
            r["selected"] = not r["selected"]
        for d in s["auto_match_details"]:
            d["row_count"] += 1
        for t in s["tasks"]:
            t["validation"] = dict(t["validation"], checked_at=stamp)
        bridge.log(f"基准刷新 {stamp}")
    return {"ok": True, "message": "ok"}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--world", required=True, help="folder for the invented photo folder, style images and output")
    ap.add_argument("--static", default=str(STATIC_DEFAULT))
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--styles", type=int, default=6)
    ap.add_argument("--step-seconds", type=float, default=0.05, help="pause per progress step of a running operation")
    ap.add_argument("--large", default="", help="ROWS,MATCHED,TASKS: start with a loaded catalog of that size")
    args = ap.parse_args()

    bridge = Bridge(World(args.world, args.styles), args.step_seconds)
    if args.large:
        rows, matched, tasks = (int(x) for x in args.large.split(","))
        preload_large(bridge, rows, matched, tasks)
        Bridge.op__bench_touch = lambda self: bench_touch(self)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.bridge = bridge
    server.static_root = Path(args.static).resolve()
    server.token = secrets.token_hex(16)
    print(f"http://127.0.0.1:{server.server_address[1]}/?token={server.token}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
