// The left column: the workflow cards from reading the catalog to writing back, and undo.

import { $, h, setText, setHidden, replaceChildren, num, str, fmtCount, fmtTime } from '../dom.js';
import { act, showFeedback } from '../actions.js';
import { confirmWrite } from '../confirm-write.js';

function facts(el, pairs) {
  const nodes = [];
  for (const [label, value, cls] of pairs) {
    if (value === null || value === undefined || value === '') continue;
    nodes.push(h('div', { class: cls ? `fact ${cls}` : 'fact' }, h('dt', null, label), h('dd', null, String(value))));
  }
  replaceChildren(el, nodes);
}

export function createWorkflow({ workingFolders }) {
  const fb = (id) => $(id);
  // Buttons that start background work; they rest while an operation runs.
  const operationButtons = [];
  const bind = (id, handler, { operation = false } = {}) => {
    const el = $(id);
    el.addEventListener('click', handler);
    if (operation) operationButtons.push(el);
    return el;
  };

  // Catalog
  bind('btn-refresh', () => act(fb('fb-catalog'), 'refresh_catalog'), { operation: true });
  bind('btn-restore', () => act(fb('fb-catalog'), 'restore_cached_state'), { operation: true });
  const testScope = $('chk-test-scope');
  testScope.addEventListener('change', () => act(fb('fb-catalog'), 'set_include_completed_for_test', [testScope.checked]));

  // Step 1: the photo folder, typed or chosen.
  const photoInput = $('in-photo-root');
  let photoDirty = false;
  photoInput.addEventListener('input', () => { photoDirty = true; });
  // A long path is cut at the right; its end names the folder, so that part shows while the
  // operator is elsewhere.
  const showPathEnd = () => { photoInput.scrollLeft = photoInput.scrollWidth; };
  // (after the blur: the browser itself scrolls a field back to its start when it loses focus)
  photoInput.addEventListener('blur', () => requestAnimationFrame(showPathEnd));
  $('form-photo').addEventListener('submit', async (e) => {
    e.preventDefault();
    const values = workingFolders();
    values.photo_root = photoInput.value.trim();
    const r = await act(fb('fb-step1'), 'save_paths', [values], { quietOk: true });
    if (r && r.ok !== false) photoDirty = false;
  });
  bind('btn-choose-photo', async () => {
    const r = await act(fb('fb-step1'), 'choose_folder', ['photo_root']);
    if (r && r.ok !== false && !r.cancelled && r.value) { photoInput.value = str(r.value); photoDirty = false; }
  });

  // Step 2
  bind('btn-match', () => act(fb('fb-step2'), 'match_catalog'), { operation: true });
  bind('btn-precache', () => act(fb('fb-step2'), 'precache_style_images'), { operation: true });

  // Step 3
  bind('btn-workflow', () => act(fb('fb-step3'), 'start_selected_workflow'), { operation: true });
  bind('btn-create-plan', () => act(fb('fb-step3'), 'create_plan'), { operation: true });
  bind('btn-organize', () => act(fb('fb-step3'), 'organize'), { operation: true });
  bind('btn-preview-index', () => act(fb('fb-step3'), 'preview_index', [], {
    onOk: (r) => {
      const p = r.preview && typeof r.preview === 'object' ? r.preview : null;
      if (p) showFeedback(fb('fb-step3'), 'ok', `${r.message}：${summarise(p)}`);
    },
  }));
  bind('btn-apply-index', () => act(fb('fb-step3'), 'apply_index'), { operation: true });

  // Step 4
  bind('btn-validate', () => act(fb('fb-step4'), 'validate_current'), { operation: true });
  bind('btn-approve', () => act(fb('fb-step4'), 'approve_missing_review'));

  // Step 5: local workbook
  bind('btn-local-write', () => act(fb('fb-local'), 'write_local_index'), { operation: true });

  // Step 5: table writeback
  const armed = $('chk-armed');
  armed.addEventListener('change', () => act(fb('fb-dingtalk'), 'set_writeback_armed', [armed.checked]));
  bind('btn-prepare', () => act(fb('fb-dingtalk'), 'prepare_writeback_manifest'), { operation: true });
  const wbInput = $('in-wb-confirm');
  const wbAck = $('chk-wb-ack');
  $('form-commit').addEventListener('submit', (e) => {
    e.preventDefault();
    // The typed text goes as typed: the confirmation must match exactly.
    act(fb('fb-dingtalk'), 'commit_writeback_manifest', [wbInput.value, wbAck.checked]);
  });
  operationButtons.push($('btn-commit'));
  // The quick writes arm and prepare by themselves: one click would write the table with nothing
  // shown. Each first shows what it will write and starts only on an explicit confirmation.
  let latest = null; // the last state this panel saw: its keys include the tasks and the manifest
  const quickWrite = async (name, ask) => {
    const state = latest || {};
    if (!(await confirmWrite(ask(state)))) {
      showFeedback(fb('fb-dingtalk'), 'refused', '已取消，未写入任何内容');
      return;
    }
    act(fb('fb-dingtalk'), name);
  };
  bind('btn-commit-prepared', () => quickWrite('commit_prepared_writeback', manifestScope), { operation: true });
  bind('btn-write-dingtalk', () => quickWrite('write_dingtalk_paths', (s) => planScope(s, '生成清单并写入钉钉', '钉钉')), { operation: true });
  bind('btn-one-click', () => quickWrite('one_click_writeback', (s) => planScope(s, '一键回写：本地表格和钉钉', '本地表格和钉钉')), { operation: true });

  // Undo
  bind('btn-undo-preview', () => act(fb('fb-undo'), 'preview_undo_current'), { operation: true });
  const undoInput = $('in-undo-confirm');
  const undoAck = $('chk-undo-ack');
  $('form-undo').addEventListener('submit', (e) => {
    e.preventDefault();
    act(fb('fb-undo'), 'undo_current', [undoInput.value, undoAck.checked]);
  });
  operationButtons.push($('btn-undo'));

  let lastConfirmation = null;
  let lastUndoManifest = null;

  return {
    keys: ['busy', 'source', 'include_completed_for_test', 'local_scan', 'paths', 'auto_match_count', 'match_stats',
      'match_diagnostics', 'selected_count', 'plan_ready', 'index_synced', 'tasks', 'organize_result',
      'validation_ready', 'manual_review_approved', 'local_writeback', 'writeback', 'undo', 'style_precache'],
    update(state) {
      latest = state;
      const busy = !!state.busy;
      for (const b of operationButtons) b.disabled = busy;

      const src = state.source || {};
      facts($('source-facts'), [
        ['来源', str(src.name)],
        ['快照时间', fmtTime(src.saved_at)],
        ['款号行数', src.row_count !== undefined ? fmtCount(src.row_count) : ''],
        ['未填路径', src.pending_count !== undefined ? fmtCount(src.pending_count) : ''],
      ]);
      testScope.checked = !!state.include_completed_for_test;

      const scan = state.local_scan || {};
      const paths = state.paths || {};
      if (!photoDirty && document.activeElement !== photoInput) {
        const shown = str(paths.photo_root || scan.path);
        if (photoInput.value !== shown) {
          photoInput.value = shown;
          photoInput.title = shown;
          showPathEnd();
        }
      }
      const scanLine = $('scan-line');
      // A folder kept from an earlier session (or the settings) is scanned when matching starts;
      // until then "no folder chosen" would contradict the path shown above.
      const unscanned = !scan.path && str(paths.photo_root).trim() !== '';
      setText(scanLine, unscanned ? '已设置商品图片目录，匹配时会扫描' : str(scan.message));
      scanLine.dataset.kind = scan.ready ? 'ok' : 'muted';
      scanLine.title = scan.ready
        ? `原图 ${num(scan.candidate_images)}，P 图 ${num(scan.marked_images)}，品牌标 ${num(scan.logo_like_images)}，其他 ${num(scan.other_images)}`
        : '';

      const stats = state.match_stats || {};
      const hasStats = Object.keys(stats).length > 0;
      const reasons = Array.isArray(stats.unmatched_reasons) ? stats.unmatched_reasons.length : 0;
      facts($('match-facts'), [
        ['已匹配', fmtCount(state.auto_match_count) + ' 款', 'strong'],
        ['缓存命中', hasStats ? fmtCount(stats.cache_matched_count) : ''],
        ['已查款式图', hasStats ? fmtCount(stats.style_checked_count) : ''],
        ['视觉确认', hasStats && num(stats.visual_matched_count) ? fmtCount(stats.visual_matched_count) : ''],
        ['下载失败', hasStats && num(stats.download_error_count) ? fmtCount(stats.download_error_count) : '', 'warn'],
        ['未匹配原因', reasons ? `${fmtCount(reasons)} 条（见剩余清单）` : ''],
      ]);

      const tasks = Array.isArray(state.tasks) ? state.tasks : [];
      const ready = tasks.filter((t) => t.validation && t.validation.ready).length;
      const conflicts = tasks.filter(blockedTask).length;
      const org = state.organize_result && typeof state.organize_result === 'object' ? state.organize_result : null;
      facts($('plan-facts'), [
        ['本次款号', fmtCount(state.selected_count)],
        ['计划文件夹', state.plan_ready ? fmtCount(tasks.length) : '未生成'],
        ['文件夹冲突', conflicts ? `${conflicts} 款，已阻止` : '', 'warn'],
        ['本地台账', state.index_synced ? '已写入' : ''],
        ['整理结果', org ? `${countWarnings(org)} 条提示` : ''],
      ]);

      const reviewLine = $('review-line');
      if (!tasks.length) {
        setText(reviewLine, '整理完成后，这里显示送审图校验结果。');
        reviewLine.dataset.kind = 'muted';
      } else if (state.validation_ready) {
        setText(reviewLine, `送审图全部合格：${ready}/${tasks.length}`);
        reviewLine.dataset.kind = 'ok';
      } else {
        setText(reviewLine, `合格 ${ready}/${tasks.length}，${tasks.length - ready} 款需要补图或确认${state.manual_review_approved ? '；已人工确认，可以继续写回' : ''}`);
        reviewLine.dataset.kind = state.manual_review_approved ? 'ok' : 'warn';
      }
      $('btn-approve').disabled = busy || !tasks.length || (!!state.manual_review_approved && !state.validation_ready) || !!state.validation_ready;
      armed.disabled = busy;

      const lw = state.local_writeback || {};
      const localLine = $('local-result');
      const localText = lw.completed
        ? [`本地表格${lw.saved ? '已写回' : '未保存'}：${fmtCount(lw.count)} 行`, lw.locked ? '文件被占用' : '', str(lw.backup) ? `备份 ${lw.backup}` : '', str(lw.warning), str(lw.error)].filter(Boolean).join('；')
        : '';
      setText(localLine, localText);
      localLine.dataset.kind = lw.completed && lw.saved && !lw.locked ? 'ok' : 'warn';
      localLine.title = str(lw.backup);

      const wb = state.writeback || {};
      armed.checked = !!wb.armed;
      facts($('wb-facts'), [
        ['配置开关', wb.enabled ? '已开启' : '未开启（由本页确认控制）'],
        ['清单', wb.prepared ? `${fmtCount(wb.count)} 条待写入` : (wb.completed ? '已提交' : '未生成')],
        ['有效期至', wb.prepared ? fmtTime(wb.expires_at) : ''],
      ]);
      const label = $('wb-confirm-label');
      const confirmation = str(wb.confirmation);
      if (wb.prepared && confirmation) {
        replaceChildren(label, '请逐字输入：', h('code', { class: 'confirm-text', id: 'wb-confirm-text' }, confirmation));
      } else {
        replaceChildren(label, wb.completed ? '本次清单已提交；再次写入需要重新生成写回清单。' : '生成写回清单后，这里会显示需要输入的确认语句。');
      }
      if (confirmation !== lastConfirmation) {
        // A new manifest asks for a new confirmation.
        if (lastConfirmation !== null) { wbInput.value = ''; wbAck.checked = false; }
        if (lastConfirmation !== null && confirmation) $('form-commit').scrollIntoView({ block: 'nearest' });
        lastConfirmation = confirmation;
      }
      const commitReady = !!wb.prepared;
      wbInput.disabled = !commitReady;
      wbAck.disabled = !commitReady;
      $('btn-commit').disabled = busy || !commitReady;
      const res = wb.result && typeof wb.result === 'object' ? wb.result : null;
      const wbLine = $('wb-result');
      setText(wbLine, wb.completed && res
        ? [`钉钉写回 ${str(res.state)}：成功 ${fmtCount(res.count)} 条`, num(res.failed_count) ? `失败 ${fmtCount(res.failed_count)} 条${failedRows(res)}` : '',
          num(res.unverified_count) ? `未回读确认 ${fmtCount(res.unverified_count)} 条` : '', str(res.error)].filter(Boolean).join('，')
        : '');
      wbLine.dataset.kind = res && num(res.failed_count) ? 'warn' : 'ok';

      const undo = state.undo || {};
      setText($('undo-confirm-text'), str(undo.confirmation));
      if (undoInput.placeholder !== str(undo.confirmation)) undoInput.placeholder = str(undo.confirmation);
      const preview = undo.preview && typeof undo.preview === 'object' ? undo.preview : {};
      const previewCounts = preview.counts || {};
      const result = undo.result && typeof undo.result === 'object' ? undo.result : {};
      const resultCounts = result.counts || {};
      facts($('undo-facts'), [
        ['可撤销文件', undo.available ? fmtCount(undo.eligible_count) : (undo.completed ? '' : '无')],
        ['预览', undo.previewed ? `将删除 ${fmtCount(previewCounts.would_delete)} 个文件` : (undo.available ? '尚未预览' : '')],
        ['已撤销', undo.completed ? `删除 ${fmtCount(resultCounts.deleted)}，保留 ${fmtCount(resultCounts.skipped)}，失败 ${fmtCount(resultCounts.failed)}` : ''],
      ]);
      if (str(undo.manifest) !== lastUndoManifest || !undo.available) {
        if (!undo.available) { undoInput.value = ''; undoAck.checked = false; }
        lastUndoManifest = str(undo.manifest);
      }
      const undoReady = !!undo.available && !!undo.previewed;
      undoInput.disabled = !undoReady;
      undoAck.disabled = !undoReady;
      $('btn-undo').disabled = busy || !undoReady;
      $('btn-undo-preview').disabled = busy || !undo.available;
    },
  };
}

// The prepared manifest's rows, for the confirmation of a commit without typing.
function manifestScope(state) {
  const wb = state.writeback || {};
  const rows = Array.isArray(wb.preview_rows) ? wb.preview_rows : [];
  return {
    title: '按已生成清单写入钉钉',
    summary: `将写入钉钉 ${fmtCount(wb.count)} 条记录的“${str(rows[0] && rows[0].field) || '平铺图路径'}”，写入后不可撤销。`,
    rows: rows.map((r) => ({ spu: r.spu, path: r.target })),
    total: num(wb.count),
  };
}

// A task is blocked by a folder conflict, or by a review folder that is not its own (its check
// says so): the writes leave it out of every target they write.
function blockedTask(t) {
  return !!str(t.folder_conflict) || !!(t.validation && t.validation.folder_conflict === true);
}

// Before a manifest exists: the plan's tasks that the write will cover (blocked ones never are),
// and the `targets` the blocked ones are not written to.
function planScope(state, title, targets) {
  const tasks = Array.isArray(state.tasks) ? state.tasks : [];
  const open = tasks.filter((t) => !blockedTask(t));
  const blocked = tasks.length - open.length;
  return {
    title,
    summary: `计划中的 ${fmtCount(open.length)} 款将写入送审图路径${blocked ? `；${fmtCount(blocked)} 款已阻止，不写入${targets}` : ''}。写入钉钉后不可撤销。`,
    rows: open.map((t) => ({ spu: t.spu, path: t.review_dir })),
    total: open.length,
  };
}

// The style numbers of the rows a commit could not write.
function failedRows(res) {
  const rows = Array.isArray(res.results) ? res.results : [];
  const failed = rows.filter((r) => r && r.success === false).map((r) => str(r.spu) || str(r.record_id));
  if (!failed.length) return '';
  const shown = failed.slice(0, 8).join('、');
  return `（${failed.length > 8 ? `${shown} 等` : shown}）`;
}

function countWarnings(org) {
  const reports = Array.isArray(org.tasks) ? org.tasks : Array.isArray(org.reports) ? org.reports : [];
  let n = 0;
  for (const r of reports) if (r && Array.isArray(r.warnings)) n += r.warnings.length;
  return n;
}

function summarise(obj) {
  const parts = [];
  for (const [k, v] of Object.entries(obj)) {
    if (typeof v === 'number' || typeof v === 'boolean') parts.push(`${k}=${v}`);
    else if (typeof v === 'string' && v.length < 80) parts.push(`${k}=${v}`);
    if (parts.length >= 6) break;
  }
  return parts.join('，');
}
