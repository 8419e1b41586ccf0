// The rows of the prepared writeback manifest: what will be written where.

import { $, h, setText, str, fmtCount, fmtTime } from '../dom.js';
import { VirtualGrid, cell } from '../virtual-grid.js';
import { sameValue } from '../state-sync.js';

export function createWritebackRows() {
  const note = $('writeback-note');
  const count = $('count-writeback');
  const grid = new VirtualGrid($('grid-writeback'), {
    columns: [
      { key: 'spu', label: '款号' },
      { key: 'field', label: '字段' },
      { key: 'current', label: '当前值' },
      { key: 'target', label: '将写入' },
      { key: 'flag', label: '说明' },
    ],
    template: 'minmax(110px, .9fr) 96px minmax(120px, 1.2fr) minmax(160px, 1.8fr) 84px',
    rowHeight: 36,
    emptyText: '还没有写回清单：在第 5 步点击“生成写回清单”。',
    sameItem: sameValue,
    renderRow(row, r) {
      const flag = r.already_same ? h('span', { class: 'badge badge-filled' }, '已相同')
        : r.will_overwrite ? h('span', { class: 'badge badge-bad' }, '将覆盖') : h('span', { class: 'badge badge-pending' }, '新写入');
      row.append(
        cell(str(r.spu), 'mono strong', `${str(r.spu)}（${str(r.record_id)}）`),
        cell(str(r.field)),
        cell(str(r.current) || '（空）', 'muted small', str(r.current)),
        cell(str(r.target), 'small', str(r.target)),
        cell(flag),
      );
    },
  });
  return {
    keys: ['writeback'],
    update(state) {
      const wb = state.writeback || {};
      const rows = Array.isArray(wb.preview_rows) ? wb.preview_rows : [];
      grid.setItems(rows);
      setText(count, rows.length ? fmtCount(rows.length) : '');
      const overwrite = rows.filter((r) => r.will_overwrite).length;
      setText(note, rows.length
        ? `${wb.prepared ? '待写入' : '上次清单'} ${fmtCount(rows.length)} 条${overwrite ? `，其中 ${fmtCount(overwrite)} 条会覆盖已有值` : ''}${wb.expires_at ? `；清单有效期至 ${fmtTime(wb.expires_at)}` : ''}`
        : '');
    },
  };
}
