// The confirmation shown before a one-click table write: what will be written (the count and the
// first rows with their folders) and an explicit choice. Only "确认写入" lets the write start;
// closing the dialog any other way (取消, Escape) writes nothing.

import { $, h, setText, replaceChildren, str, fmtCount } from './dom.js';

const SHOWN_ROWS = 5;

// rows: [{ spu, path }]; total: how many rows the write covers. Resolves true only on confirm.
export function confirmWrite({ title, summary, rows, total }) {
  const dialog = $('dlg-write');
  setText($('dlg-write-title'), title);
  setText($('dlg-write-summary'), summary);
  const items = rows.slice(0, SHOWN_ROWS).map((r) => h('li', null,
    h('span', { class: 'mono' }, str(r.spu)), h('span', { class: 'path', title: str(r.path) }, str(r.path))));
  if (total > SHOWN_ROWS) items.push(h('li', { class: 'muted' }, `…… 另有 ${fmtCount(total - SHOWN_ROWS)} 条`));
  replaceChildren($('dlg-write-rows'), items);
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.showModal();
    $('dlg-write-cancel').focus();
  });
}
