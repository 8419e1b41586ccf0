// Thumbnails of the table's style image and the matched local photo. Only rows in view ask
// for them, two requests at a time. A request whose row left the view before it was sent is
// never sent, and an answer for a row no longer in view is dropped, so scrolling through
// thousands of rows loads and keeps only what was looked at. A refusal is remembered as
// "no preview" instead of being asked again.

import { call } from './bridge.js';

export const THUMB_SIZE = 96;
const MAX_PARALLEL = 2;
const MAX_CACHED = 600;

const cache = new Map();   // key -> data URL, or '' when refused
const waiting = [];        // keys queued, newest first served
const queued = new Set();
const asked = new Set();   // keys with a request on the way
let wanted = new Set();    // keys of the rows in view
const listeners = new Set();
let running = 0;

function keyOf(path) { return `${THUMB_SIZE}|${path}`; }

export function cachedThumb(path) {
  const key = keyOf(path);
  return cache.has(key) ? cache.get(key) : undefined;
}

export function onThumb(fn) { listeners.add(fn); }

// Asks for the given paths; earlier requests not yet started are dropped when the
// operator has scrolled on, so the queue always follows what is on screen.
export function wantThumbs(paths) {
  waiting.length = 0;
  queued.clear();
  wanted = new Set();
  for (const path of paths) {
    if (!path) continue;
    const key = keyOf(path);
    wanted.add(key);
    if (cache.has(key) || queued.has(key) || asked.has(key)) continue;
    queued.add(key);
    waiting.push(path);
  }
  pump();
}

function remember(key, value) {
  cache.set(key, value);
  if (cache.size > MAX_CACHED) cache.delete(cache.keys().next().value);
}

function pump() {
  while (running < MAX_PARALLEL && waiting.length) {
    const path = waiting.shift();
    const key = keyOf(path);
    queued.delete(key);
    if (cache.has(key)) continue;
    running += 1;
    asked.add(key);
    call('get_thumbnail', [path, THUMB_SIZE])
      .then((r) => (r && r.ok !== false && typeof r.data_url === 'string' && r.data_url.startsWith('data:image/') ? r.data_url : ''))
      .catch(() => '')
      .then((url) => {
        running -= 1;
        asked.delete(key);
        if (wanted.has(key)) {
          remember(key, url);
          for (const fn of listeners) fn(path, url);
        }
        pump();
      });
  }
}
