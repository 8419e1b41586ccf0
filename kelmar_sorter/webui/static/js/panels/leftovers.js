// What is left over, in three tabs: styles without a local photo, review folders that are
// incomplete, local photos that nothing used.

import { $, h, setText, str, fmtCount, num } from '../dom.js';
import { VirtualGrid, cell } from '../virtual-grid.js';
import { act } from '../actions.js';

const KINDS = {
  unmatched: {
    key: 'unmatched_dingtalk',
    columns: [{ key: 'spu', label: '款号' }, { key: 'category', label: '品类' }, { key: 'image', label: '款式图' }, { key: 'reason', label: '原因' }],
    template: 'minmax(120px, 1fr) minmax(72px, .6fr) minmax(120px, 1.2fr) minmax(160px, 1.6fr)',
    empty: '没有未匹配的钉钉款号。',
  },
  missing: {
    key: 'missing_review',
    columns: [{ key: 'folder', label: '文件夹' }, { key: 'category', label: '品类' }, { key: 'errors', label: '问题' }, { key: 'open', label: '操作' }],
    template: 'minmax(150px, 1.2fr) minmax(72px, .5fr) minmax(180px, 2fr) 80px',
    empty: '没有缺图的送审文件夹。',
  },
  unused: {
    key: 'unused_source',
    columns: [{ key: 'name', label: '文件名' }, { key: 'path', label: '路径' }, { key: 'open', label: '操作' }],
    template: 'minmax(140px, 1fr) minmax(200px, 2.4fr) 80px',
    empty: '没有未使用的本地图片。',
  },
};

export function createLeftovers() {
  const host = $('grid-leftovers');
  const note = $('leftover-note');
  // Its own line: the task tab's is hidden while this tab is shown.
  const feedback = $('fb-leftovers');
  const tabs = { unmatched: $('lt-unmatched'), missing: $('lt-missing'), unused: $('lt-unused') };
  const counts = { unmatched: $('count-lt-unmatched'), missing: $('count-lt-missing'), unused: $('count-lt-unused') };
  let active = 'unmatched';
  let summary = {};
  let reasons = new Map();
  let grid = null;

  const openBtn = (path) => h('button', { type: 'button', class: 'btn small', onclick: () => act(feedback, 'open_path', [path]) }, '打开');

  function build() {
    const kind = KINDS[active];
    host.replaceChildren();
    grid = new VirtualGrid(host, {
      columns: kind.columns,
      template: kind.template,
      rowHeight: 40,
      emptyText: kind.empty,
      renderRow(row, it) {
        if (active === 'unmatched') {
          const why = reasons.get(str(it.spu));
          const reason = why ? [str(why.reason), str(why.detail)].filter(Boolean).join('：') : str(it.reason);
          row.append(cell(str(it.spu), 'mono strong', str(it.spu)), cell(str(it.category)), cell(str(it.image), 'muted', str(it.image)), cell(reason, 'problem', reason));
        } else if (active === 'missing') {
          const errors = Array.isArray(it.errors) ? it.errors.map(str).join('；') : '';
          row.append(cell(str(it.folder_name) || str(it.spu), 'mono strong', str(it.review_dir)), cell(str(it.category)), cell(errors, 'problem', errors), cell(openBtn(str(it.review_dir))));
        } else {
          row.append(cell(str(it.name), 'strong', str(it.name)), cell(str(it.path), 'muted small', str(it.path)), cell(openBtn(str(it.path))));
        }
      },
    });
  }

  function show() {
    const part = summary[KINDS[active].key] || {};
    const items = Array.isArray(part.items) ? part.items : [];
    grid.setItems(items);
    const total = num(part.count);
    let text = `共 ${fmtCount(total)} 项`;
    if (total > items.length) text += `，列出前 ${fmtCount(items.length)} 项`;
    if (active === 'unused') text += `；已扫描 ${fmtCount(part.scanned)} 张`;
    setText(note, text);
  }

  function select(kind, focus) {
    active = kind;
    for (const [k, t] of Object.entries(tabs)) {
      t.setAttribute('aria-selected', String(k === kind));
      t.tabIndex = k === kind ? 0 : -1;
    }
    if (focus) tabs[kind].focus();
    build();
    show();
  }
  const order = Object.keys(tabs);
  for (const [k, t] of Object.entries(tabs)) {
    t.addEventListener('click', () => select(k, false));
    t.addEventListener('keydown', (e) => {
      const i = order.indexOf(k);
      if (e.key === 'ArrowRight') { e.preventDefault(); select(order[(i + 1) % order.length], true); }
      if (e.key === 'ArrowLeft') { e.preventDefault(); select(order[(i + order.length - 1) % order.length], true); }
    });
  }
  build();

  return {
    keys: ['unmatched_summary', 'match_stats'],
    update(state) {
      summary = state.unmatched_summary && typeof state.unmatched_summary === 'object' ? state.unmatched_summary : {};
      const stats = state.match_stats || {};
      reasons = new Map();
      if (Array.isArray(stats.unmatched_reasons)) for (const r of stats.unmatched_reasons) reasons.set(str(r.spu), r);
      let total = 0;
      for (const [k, def] of Object.entries(KINDS)) {
        const n = num((summary[def.key] || {}).count);
        total += k === 'unused' ? 0 : n;
        setText(counts[k], n ? fmtCount(n) : '');
      }
      setText($('count-leftovers'), total ? fmtCount(total) : '');
      show();
    },
  };
}
