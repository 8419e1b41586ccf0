// The header's status line and progress bar, the error banner and the step bar.

import { $, h, setText, setHidden, num, str, fmtCount } from '../dom.js';

// Operation names as the operator knows them, by the names the operations are called with.
const OPERATION_NAMES = {
  refresh_catalog: '读取最新数据',
  restore_cached_state: '恢复上次记录',
  match_catalog: '匹配本地图片',
  write_local_index: '写回本地表格',
  organize: '归类送审图',
  start_selected_workflow: '整理送审图',
  validate: '校验送审图',
  preview_undo_current: '预览撤销范围',
  undo_current: '撤销本次整理',
  one_click_writeback: '一键回写',
  prepare_writeback_manifest: '生成写回清单',
  write_dingtalk_paths: '写入钉钉',
  commit_writeback_manifest: '写入钉钉',
  commit_prepared_writeback: '写入钉钉',
  precache_style_images: '预缓存款式图',
  check_for_updates: '检查更新',
  install_update: '安装更新',
};

export function operationName(op) {
  return OPERATION_NAMES[op] || op;
}

export function createStatus() {
  const message = $('status-message');
  const operation = $('status-operation');
  const dot = $('busy-dot');
  const progress = $('progress');
  const fill = $('progress-fill');
  const progressText = $('progress-text');
  const errorBanner = $('error-banner');
  const version = $('version');
  return {
    keys: ['version', 'busy', 'operation', 'message', 'error', 'progress'],
    update(state) {
      setText(version, state.version ? `v${state.version}` : '');
      setText(message, str(state.message));
      message.title = str(state.message);
      const busy = !!state.busy;
      setHidden(dot, !busy);
      document.body.classList.toggle('is-busy', busy);
      const op = str(state.operation);
      setHidden(operation, !op);
      setText(operation, op ? operationName(op) : '');
      const p = state.progress && typeof state.progress === 'object' ? state.progress : {};
      const total = num(p.total);
      const index = num(p.index);
      const showProgress = busy || Object.keys(p).length > 0;
      setHidden(progress, !showProgress);
      if (showProgress) {
        const indeterminate = total <= 0;
        progress.classList.toggle('indeterminate', indeterminate);
        const pct = indeterminate ? 100 : Math.max(0, Math.min(100, (index / total) * 100));
        fill.style.width = `${pct}%`;
        const stage = str(p.stage) || (busy ? '处理' : '');
        const parts = [];
        if (stage) parts.push(stage);
        if (!indeterminate) parts.push(`${fmtCount(index)}/${fmtCount(total)}`);
        const item = str(p.folder_name) || str(p.spu);
        if (item) parts.push(item);
        setText(progressText, parts.join(' · '));
        progress.setAttribute('aria-label', parts.join(' '));
      }
      const error = str(state.error);
      setHidden(errorBanner, !error);
      setText(errorBanner, error ? `操作失败：${error}` : '');
    },
  };
}

export function showOffline(ok, message) {
  const banner = $('offline-banner');
  setHidden(banner, ok);
  setText(banner, ok ? '' : `与后台的连接中断，正在重试…（${message}）`);
}

// Where the road stands: one entry per stage, done / current / waiting.
export function createStepBar(onJump) {
  const list = $('stepbar');
  const defs = [
    { id: 'catalog', no: '始', title: '读取商品表', card: 'card-catalog' },
    { id: 'photos', no: '1', title: '选择图片目录', card: 'card-step1' },
    { id: 'match', no: '2', title: '匹配本地图片', card: 'card-step2' },
    { id: 'organize', no: '3', title: '整理送审图', card: 'card-step3' },
    { id: 'review', no: '4', title: '核对送审图', card: 'card-step4' },
    { id: 'write', no: '5', title: '写回', card: 'card-step5' },
  ];
  const nodes = {};
  for (const d of defs) {
    const sub = h('span', { class: 'step-sub' });
    const btn = h('button', { type: 'button', class: 'step', onclick: () => onJump(d.card) },
      h('span', { class: 'step-badge', 'aria-hidden': 'true' }, d.no),
      h('span', { class: 'step-body' }, h('span', { class: 'step-title' }, d.title), sub));
    list.appendChild(h('li', null, btn));
    nodes[d.id] = { btn, sub, def: d };
  }
  return {
    keys: ['source', 'items', 'local_scan', 'paths', 'auto_match_count', 'plan_ready', 'tasks', 'organize_result',
      'validation_ready', 'manual_review_approved', 'local_writeback', 'writeback'],
    update(state) {
      const src = state.source || {};
      const scan = state.local_scan || {};
      const paths = state.paths || {};
      const tasks = Array.isArray(state.tasks) ? state.tasks : [];
      const ready = tasks.filter((t) => t.validation && t.validation.ready).length;
      const lw = state.local_writeback || {};
      const wb = state.writeback || {};
      const itemCount = Array.isArray(state.items) ? state.items.length : 0;
      const status = {
        catalog: [itemCount > 0, itemCount > 0 ? `${fmtCount(itemCount)} 款，待处理 ${fmtCount(src.pending_count)}` : '尚未读取'],
        // A folder chosen but not scanned yet (the match scans it) is not "not chosen".
        photos: [!!scan.ready, scan.ready ? `可匹配 ${fmtCount(scan.candidate_images)} 张`
          : scan.path ? '目录不可用' : (paths.photo_root ? '已选择，匹配时扫描' : '尚未选择')],
        match: [num(state.auto_match_count) > 0, num(state.auto_match_count) > 0 ? `已匹配 ${fmtCount(state.auto_match_count)} 款` : '尚未匹配'],
        organize: [!!state.plan_ready && tasks.length > 0, tasks.length ? `${fmtCount(tasks.length)} 个文件夹` : '尚未整理'],
        review: [tasks.length > 0 && (!!state.validation_ready || !!state.manual_review_approved),
          tasks.length ? `${fmtCount(ready)}/${fmtCount(tasks.length)} 合格${state.manual_review_approved && ready < tasks.length ? '，已确认缺图' : ''}` : '等待整理'],
        write: [!!wb.completed, wb.completed ? '钉钉已写回' : (lw.completed ? '本地表格已写回' : '尚未写回')],
      };
      let current = null;
      for (const d of defs) {
        const [done, text] = status[d.id];
        const n = nodes[d.id];
        let s = done ? 'done' : 'todo';
        if (!done && current === null) { current = d.id; s = 'current'; }
        if (n.btn.dataset.state !== s) n.btn.dataset.state = s;
        if (s === 'current') n.btn.setAttribute('aria-current', 'step'); else n.btn.removeAttribute('aria-current');
        setText(n.sub, text);
        n.btn.setAttribute('aria-label', `${d.no === '始' ? '' : `第 ${d.no} 步 `}${d.title}：${text}${done ? '（已完成）' : ''}`);
      }
    },
  };
}
