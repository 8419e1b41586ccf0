// Polls get_state for as long as the page is open: quickly while an operation runs or is
// expected, slowly when idle, with a growing pause while the connection is down. Each poll says
// which state it holds, so a poll that finds nothing new costs one short answer.

import { fetchState, parseState } from './bridge.js';
import { StateCopy } from './state-sync.js';
import { takeFirstState } from './first-state.js';

export const BUSY_INTERVAL_MS = 400;
export const IDLE_INTERVAL_MS = 2500;
const RETRY_MIN_MS = 1000;
const RETRY_MAX_MS = 8000;

export class Poller {
  constructor({ onState, onConnection }) {
    this.onState = onState;
    this.onConnection = onConnection;
    this.lastText = null;
    this.copy = new StateCopy();
    this.state = null;
    this.timer = 0;
    this.inFlight = false;
    this.again = false;
    this.seq = 0;            // number of polls issued so far
    this.failures = 0;
    this.connected = null;
    this.expecting = false;  // an operation was started and its end is not yet seen
    this.stats = { polls: 0, changed: 0, lastFetchMs: 0, lastRenderMs: 0 };
  }

  start() { this.pollNow(); }

  // Poll at once (or right after the poll in flight) and keep polling fast until an
  // operation started now is seen to end.
  pollNow() {
    if (this.inFlight) { this.again = true; return; }
    clearTimeout(this.timer);
    this.timer = 0;
    this.tick();
  }

  schedule(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.tick(), ms);
  }

  async tick() {
    this.inFlight = true;
    const seq = ++this.seq;
    const t0 = performance.now();
    let delay = IDLE_INTERVAL_MS;
    try {
      // The answer asked for while the page loaded fits only a copy that still holds nothing.
      const early = takeFirstState();
      const { text, record } = await (early && this.copy.state === null && this.copy.versioned ? early : fetchState(this.copy.request()));
      const t1 = performance.now();
      this.stats.lastFetchMs = t1 - t0;
      this.stats.polls += 1;
      this.failures = 0;
      this.setConnected(true, '');
      this.receive(text, record, seq);
      this.stats.lastRenderMs = performance.now() - t1;
      delay = (this.state && this.state.busy) || this.expecting ? BUSY_INTERVAL_MS : IDLE_INTERVAL_MS;
    } catch (err) {
      this.failures += 1;
      this.setConnected(false, String((err && err.message) || err));
      delay = Math.min(RETRY_MAX_MS, RETRY_MIN_MS * 2 ** Math.min(this.failures - 1, 3));
    } finally {
      this.inFlight = false;
    }
    if (this.again) {
      this.again = false;
      delay = 0;
    }
    this.schedule(delay);
  }

  // Takes one answer (its text over HTTP, or the record itself) and hands the state on with the
  // keys that changed: null when a whole record came, none when nothing changed.
  receive(text, record, seq = this.seq) {
    let changed = new Set();
    if (text === null || text !== this.lastText) {
      const applied = this.copy.apply(record || parseState(text));
      this.lastText = text;
      changed = applied.changed;
      if (applied.again) this.again = true;
    }
    this.state = this.copy.state;
    if (changed === null || changed.size) this.stats.changed += 1;
    if (this.state !== null) this.onState(this.state, seq, changed);
  }

  setConnected(ok, message) {
    if (this.connected === ok && ok) return;
    this.connected = ok;
    this.onConnection(ok, message, this.failures);
  }
}
