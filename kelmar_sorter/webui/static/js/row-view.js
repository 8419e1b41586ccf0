// The rows a table shows out of its items: sorted once per change of the items or of the sort,
// then filtered by a text and a kind. Typing on in a filter box only narrows the last result,
// so a keystroke over 20,000 rows looks at the rows still shown, not at all of them; new items
// whose sort keys are those of the last ones (a row ticked) keep the last order without a sort.

export class RowView {
  // test(item, text, kind): whether an item passes a filter; an empty text and kind pass all.
  constructor(test) {
    this.test = test;
    this.items = [];
    this.keyFn = null;
    this.dir = 1;
    this.keys = null;   // the sort key of each item, by the item's place in items
    this.order = null;  // the items' places in sorted order
    this.sorted = null;
    this.result = null;
    this.text = '';
    this.kind = '';
  }

  setItems(items) {
    this.items = items;
    this.sorted = null;
    this.result = null;
    if (this.order === null) return;
    const keys = items.map(this.keyFn);
    if (keys.length === this.keys.length && keys.every((k, i) => k === this.keys[i])) {
      this.sorted = this.order.map((i) => items[i]);
    } else {
      this.keys = null;
      this.order = null;
    }
  }

  // keyFn(item) gives the value rows are ordered by; null keeps the items' own order.
  setSort(keyFn, dir) {
    this.keyFn = keyFn;
    this.dir = dir;
    this.keys = null;
    this.order = null;
    this.sorted = null;
    this.result = null;
  }

  rows(text, kind = '') {
    if (this.sorted === null) this.sort();
    if (this.result !== null && text === this.text && kind === this.kind) return this.result;
    // A longer text of the same kind passes only rows that passed the shorter one.
    const narrows = this.result !== null && kind === this.kind && text.includes(this.text);
    const base = narrows ? this.result : this.sorted;
    this.result = text || kind ? base.filter((item) => this.test(item, text, kind)) : this.sorted;
    this.text = text;
    this.kind = kind;
    return this.result;
  }

  // Stable sort by the key function; texts compare by code point, numbers and booleans numerically.
  sort() {
    if (!this.keyFn) {
      this.sorted = this.items;
      return;
    }
    const keys = this.items.map(this.keyFn);
    const dir = this.dir;
    const order = keys.map((_, i) => i);
    order.sort((a, b) => {
      if (keys[a] < keys[b]) return -dir;
      if (keys[a] > keys[b]) return dir;
      return a - b;
    });
    this.keys = keys;
    this.order = order;
    this.sorted = order.map((i) => this.items[i]);
  }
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
