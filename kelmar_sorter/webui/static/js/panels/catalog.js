// The catalog table: every row of the table snapshot, filterable by style number and state,
// sortable, with the per-row selection.

import { $, h, setText, str, fmtCount } from '../dom.js';
import { VirtualGrid, cell } from '../virtual-grid.js';
import { RowView, onNextFrame } from '../row-view.js';
import { sameValue } from '../state-sync.js';
import { act } from '../actions.js';

const STATE_TEXT = { matched: '已匹配', pending: '待匹配', filled: '已有路径', blocked: '缺少记录编号' };
const STATE_ORDER = { matched: 0, pending: 1, filled: 2, blocked: 3 };

export function rowState(row) {
  if (!row.processable) return 'blocked';
  if (row.auto_matched) return 'matched';
  if (row.path_filled) return 'filled';
  return 'pending';
}

export function normalizeSpu(text) {
  return str(text).replace(/\s+/g, '').toUpperCase();
}

export function createCatalog() {
  const feedback = $('fb-catalog-view');
  const spuFilter = $('in-filter-spu');
  const stateFilter = $('sel-filter-state');
  const note = $('catalog-note');
  const count = $('count-catalog');
  let items = [];
  let shown = [];
  const view = new RowView((it, needle, want) => {
    if (needle && !str(it.spu).includes(needle)) return false;
    if (!want) return true;
    if (want === 'duplicate') return !!it.duplicate;
    return rowState(it) === want;
  });

  const grid = new VirtualGrid($('grid-catalog'), {
    columns: [
      { key: 'selected', label: '勾选' },
      { key: 'spu', label: '款号', sortable: true },
      { key: 'category', label: '品类', sortable: true },
      { key: 'image', label: '款式图', sortable: true },
      { key: 'state', label: '状态', sortable: true },
      { key: 'id', label: '记录编号 / 已有路径' },
    ],
    // The minimum widths fit the table beside the steps at the smallest window (1040 px) without
    // a sideways scrollbar.
    template: '52px minmax(120px, 1.1fr) minmax(64px, .7fr) minmax(120px, 1.3fr) 112px minmax(96px, 1.4fr)',
    rowHeight: 34,
    emptyText: '还没有商品表数据：请点击“读取最新数据”或“恢复上次记录”。',
    onSort: (key, dir) => {
      view.setSort(key === 'state' ? (it) => STATE_ORDER[rowState(it)] : (it) => str(it[key]), dir);
      apply();
    },
    sameItem: sameValue,
    renderRow(row, item) {
      const st = rowState(item);
      const box = h('input', { type: 'checkbox', 'aria-label': `勾选 ${str(item.spu)}`, disabled: !item.processable });
      box.checked = !!item.selected;
      box.addEventListener('change', () => act(feedback, 'set_selected', [str(item.spu), box.checked]));
      const badge = h('span', { class: `badge badge-${st}` }, STATE_TEXT[st]);
      const stateCell = cell(badge);
      if (item.duplicate) stateCell.appendChild(h('span', { class: 'badge badge-dup', title: '商品表中有多行是这个款号' }, '重复'));
      row.append(
        cell(box, 'center'),
        cell(str(item.spu), 'mono strong', str(item.spu)),
        cell(str(item.category), '', str(item.category)),
        cell(str(item.image), 'muted', str(item.image)),
        stateCell,
        cell(item.path_filled ? str(item.writeback_path) : str(item.id), 'muted mono small', item.path_filled ? str(item.writeback_path) : str(item.id)),
      );
    },
  });

  function apply() {
    const list = view.rows(normalizeSpu(spuFilter.value), stateFilter.value);
    shown = list;
    grid.setItems(list);
    setText(note, list.length === items.length ? `共 ${fmtCount(items.length)} 行` : `筛选出 ${fmtCount(list.length)} / ${fmtCount(items.length)} 行`);
  }

  const onFilter = onNextFrame(() => { apply(); grid.scrollToTop(); });
  spuFilter.addEventListener('input', onFilter);
  stateFilter.addEventListener('change', onFilter);
  const selectShown = (selected) => act(feedback, 'select_visible', [shown.filter((it) => it.processable).map((it) => str(it.spu)), selected]);
  $('btn-select-visible').addEventListener('click', () => selectShown(true));
  $('btn-unselect-visible').addEventListener('click', () => selectShown(false));

  return {
    keys: ['items'],
    update(state) {
      items = Array.isArray(state.items) ? state.items : [];
      view.setItems(items);
      setText(count, items.length ? fmtCount(items.length) : '');
      apply();
    },
  };
}
