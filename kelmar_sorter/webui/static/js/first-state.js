// The first state is asked for as soon as this small module arrives, while the page's other
// modules are still loading: with tens of thousands of rows the answer takes longer to make than
// the page takes to load. The poller's first poll takes this answer instead of asking again.

import { fetchState } from './bridge.js';

let first = fetchState([0]);
// A failure is the poller's to report when it takes the answer; until then it is no stray error.
first.catch(() => {});

// The early answer, once; null afterwards.
export function takeFirstState() {
  const answer = first;
  first = null;
  return answer;
}
