// The page's copy of the state record, kept from get_state answers. The page sends the number of
// the state it holds; the bridge answers that nothing changed, or only the top-level keys whose
// value changed (merged here into the copy), or the whole record. A bridge that does not know the
// number always answers the whole record; one that refuses the argument is asked without it from
// then on. The copy says which keys an answer brought, so panels whose keys did not come are left
// alone.

// Keys of the answer that describe the answer, not the state.
const ANSWER_KEYS = new Set(['ok', 'partial', 'unchanged', 'state_version']);

export class StateCopy {
  constructor() {
    this.state = null;
    this.version = 0;       // 0: the page holds nothing the bridge could know
    this.versioned = true;  // false once the bridge refused the argument
  }

  // The arguments of the next get_state.
  request() {
    return this.versioned ? [this.version] : [];
  }

  // Takes one answer. Answers { changed, again }: changed is null when the whole record came (every
  // key may differ), else the set of keys that came; again asks for another poll at once.
  apply(answer) {
    if (answer.ok === false && !answer.partial) {
      // A state record never says ok: false; this is a refusal of the call itself.
      if (!this.versioned) throw new Error(String(answer.message || '后台拒绝了状态请求'));
      this.versioned = false;
      this.version = 0;
      return { changed: new Set(), again: true };
    }
    if (answer.unchanged === true || answer.partial === true) {
      if (this.state === null) {
        // Nothing to keep or to merge into: ask for the whole record.
        this.version = 0;
        return { changed: new Set(), again: true };
      }
      if (answer.unchanged === true) return { changed: new Set(), again: false };
      const state = { ...this.state };
      const changed = new Set();
      for (const [key, value] of Object.entries(answer)) {
        if (ANSWER_KEYS.has(key)) continue;
        state[key] = value;
        changed.add(key);
      }
      this.state = state;
      this.version = versionOf(answer);
      return { changed, again: false };
    }
    const state = {};
    for (const [key, value] of Object.entries(answer)) if (!ANSWER_KEYS.has(key)) state[key] = value;
    this.state = state;
    this.version = versionOf(answer);
    return { changed: null, again: false };
  }
}

function versionOf(answer) {
  const n = answer.state_version;
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
}

// Deep equality of two JSON values; stops at the first difference.
export function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!sameValue(a[k], b[k])) return false;
  return true;
}
