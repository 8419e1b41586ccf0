// A table of fixed-height rows that only builds the rows in view, so thousands of rows cost
// the same as thirty. The owner filters and sorts; the grid shows, scrolls and reports
// header clicks. Given sameItem, a row already on screen is kept while its item stays the same, so
// a poll that changed one row rebuilds one row and a focused checkbox keeps its focus (an owner
// whose rows show more than their item gives none).

import { h } from './dom.js';

const OVERSCAN = 6;

export class VirtualGrid {
  // columns: [{ key, label, sortable }]; template: CSS grid-template-columns of a row.
  constructor(container, { columns, template, rowHeight, renderRow, emptyText = '暂无数据', onSort = null, onRendered = null, sameItem = null }) {
    this.container = container;
    this.columns = columns;
    this.rowHeight = rowHeight;
    this.renderRow = renderRow;
    this.onSort = onSort;
    this.onRendered = onRendered;
    this.sameItem = sameItem;
    this.items = [];
    this.rows = new Map(); // index -> { el, item } of the rows built
    this.sortKey = '';
    this.sortDir = 1;
    this.first = -1;
    this.last = -1;
    this.height = -1;
    this.frame = 0;
    this.emptyText = emptyText;

    container.style.setProperty('--cols', template);
    container.style.setProperty('--row-h', `${rowHeight}px`);
    this.head = h('div', { class: 'grid-head', role: 'row' });
    for (const col of columns) {
      const cell = h('div', { class: 'grid-cell', role: 'columnheader' });
      if (col.sortable) {
        const btn = h('button', { type: 'button', class: 'sort-btn', onclick: () => this.toggleSort(col.key) }, col.label, h('span', { class: 'sort-mark', 'aria-hidden': 'true' }));
        cell.appendChild(btn);
        col.headerCell = cell;
      } else {
        cell.textContent = col.label;
      }
      this.head.appendChild(cell);
    }
    this.viewport = h('div', { class: 'grid-viewport', tabindex: '0', role: 'rowgroup', 'aria-label': `${container.getAttribute('aria-label') || ''}内容` });
    this.spacer = h('div', { class: 'grid-spacer' });
    this.empty = h('p', { class: 'grid-empty', hidden: true }, emptyText);
    this.viewport.append(this.spacer, this.empty);
    container.append(this.head, this.viewport);
    this.viewport.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(this.viewport);
  }

  toggleSort(key) {
    if (this.sortKey === key) this.sortDir = -this.sortDir;
    else { this.sortKey = key; this.sortDir = 1; }
    for (const col of this.columns) {
      if (!col.headerCell) continue;
      const sorted = col.key === this.sortKey;
      col.headerCell.setAttribute('aria-sort', sorted ? (this.sortDir > 0 ? 'ascending' : 'descending') : 'none');
      col.headerCell.querySelector('.sort-mark').textContent = sorted ? (this.sortDir > 0 ? ' ▲' : ' ▼') : '';
    }
    if (this.onSort) this.onSort(this.sortKey, this.sortDir);
  }

  setEmptyText(text) {
    if (this.empty.textContent !== text) this.empty.textContent = text;
  }

  setItems(items) {
    this.items = items;
    this.spacer.style.height = `${items.length * this.rowHeight}px`;
    this.empty.hidden = items.length > 0;
    this.first = -1;
    this.last = -1;
    this.render();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => { this.frame = 0; this.render(); });
  }

  // Whether the grid is on screen: a hidden tab's grid has no height.
  visible() { return this.height > 0; }

  render() {
    const measured = this.viewport.clientHeight;
    const height = measured || 600;
    const top = this.viewport.scrollTop;
    const first = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const last = Math.min(this.items.length, Math.ceil((top + height) / this.rowHeight) + OVERSCAN);
    if (first === this.first && last === this.last && measured === this.height) return;
    this.first = first;
    this.last = last;
    this.height = measured;
    const next = new Map();
    for (let i = first; i < last; i++) {
      const item = this.items[i];
      const kept = this.rows.get(i);
      if (kept && this.sameItem && this.sameItem(kept.item, item)) {
        kept.item = item;
        next.set(i, kept);
        continue;
      }
      const row = h('div', { class: 'grid-row', role: 'row', 'aria-rowindex': String(i + 2) });
      row.style.transform = `translateY(${i * this.rowHeight}px)`;
      this.renderRow(row, item, i);
      next.set(i, { el: row, item });
    }
    for (const [i, entry] of this.rows) if (next.get(i) !== entry) entry.el.remove();
    // Rows stay in document order, the order a screen reader and a search read them in.
    let cursor = this.spacer.firstChild;
    for (const { el } of next.values()) {
      if (el === cursor) cursor = cursor.nextSibling;
      else this.spacer.insertBefore(el, cursor);
    }
    this.rows = next;
    if (this.onRendered) this.onRendered(this.items.slice(first, last), this.spacer);
  }

  scrollToTop() { this.viewport.scrollTop = 0; }
}

export function cell(content, cls = '', title = '') {
  const el = h('div', { class: cls ? `grid-cell ${cls}` : 'grid-cell', role: 'cell' });
  if (content instanceof Node) el.appendChild(content);
  else el.textContent = content === null || content === undefined ? '' : String(content);
  if (title) el.title = title;
  return el;
}
