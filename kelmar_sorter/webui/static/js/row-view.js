// The rows a table shows out of its items: sorted once per change of the items or of the sort,
// then filtered by a text and a kind. Typing on in a filter box only narrows the last result,
// so a keystroke over 20,000 rows looks at the rows still shown, not at all of them.

export class RowView {
  // test(item, text, kind): whether an item passes a filter; an empty text and kind pass all.
  constructor(test) {
    this.test = test;
    this.items = [];
    this.keyFn = null;
    this.dir = 1;
    this.sorted = null;
    this.result = null;
    this.text = '';
    this.kind = '';
  }

  setItems(items) {
    this.items = items;
    this.sorted = null;
    this.result = null;
  }

  // keyFn(item) gives the value rows are ordered by; null keeps the items' own order.
  setSort(keyFn, dir) {
    this.keyFn = keyFn;
    this.dir = dir;
    this.sorted = null;
    this.result = null;
  }

  rows(text, kind = '') {
    if (this.sorted === null) this.sorted = this.keyFn ? sortBy(this.items, this.keyFn, this.dir) : this.items;
    if (this.result !== null && text === this.text && kind === this.kind) return this.result;
    // A longer text of the same kind passes only rows that passed the shorter one.
    const narrows = this.result !== null && kind === this.kind && text.includes(this.text);
    const base = narrows ? this.result : this.sorted;
    this.result = text || kind ? base.filter((item) => this.test(item, text, kind)) : this.sorted;
    this.text = text;
    this.kind = kind;
    return this.result;
  }
}

// Stable sort by a key function; texts compare by code point, numbers and booleans numerically.
export function sortBy(items, keyFn, dir) {
  const decorated = items.map((item, i) => [keyFn(item), i, item]);
  decorated.sort((a, b) => {
    if (a[0] < b[0]) return -dir;
    if (a[0] > b[0]) return dir;
    return a[1] - b[1];
  });
  return decorated.map((d) => d[2]);
}

// Runs fn once on the next frame however often it is asked for before: one filter pass per drawn
// frame, not one per key or event.
export function onNextFrame(fn) {
  let frame = 0;
  return () => {
    if (frame) return;
    frame = requestAnimationFrame(() => { frame = 0; fn(); });
  };
}
