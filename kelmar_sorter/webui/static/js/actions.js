// Operator actions: every call goes through the bridge module, and its answer is shown in the
// feedback line of the place where the operator acted. An answer with `started` true began
// background work (`operation` names it); it is followed through the polled state until busy is
// false, and its final message (and error) then lands in the same place.

import { call } from './bridge.js';
import { setText } from './dom.js';

let poller = null;
let pending = null; // { feedback, afterSeq, name }

export function bindPoller(p) { poller = p; }

export function showFeedback(el, kind, message) {
  if (!el) return;
  el.dataset.kind = kind;
  setText(el, message);
  el.hidden = !message;
}

// Runs one operation. Returns the response record, or null when the call itself failed.
// Feedback lines shown so far; a new action clears the settled ones elsewhere, so an old
// refusal never stands beside a newer state of the road.
const shown = new Set();

export async function act(feedback, name, args = [], { onOk = null, quietOk = false } = {}) {
  for (const el of shown) {
    if (el !== feedback && el.dataset.kind !== 'pending') showFeedback(el, '', '');
  }
  shown.add(feedback);
  showFeedback(feedback, 'pending', '正在提交…');
  let response;
  try {
    response = await call(name, args);
  } catch (err) {
    showFeedback(feedback, 'error', `操作失败：${(err && err.message) || err}`);
    poller && poller.pollNow();
    return null;
  }
  const message = String(response.message ?? '');
  if (response.ok === false) {
    showFeedback(feedback, 'refused', message || '操作被拒绝');
  } else if (response.started === true) {
    showFeedback(feedback, 'pending', '已开始，正在处理…');
    if (poller) {
      pending = { feedback, afterSeq: poller.seq, name };
      poller.expecting = true;
    }
  } else if (quietOk) {
    showFeedback(feedback, '', '');
  } else {
    showFeedback(feedback, 'ok', message || '完成');
  }
  if (response.ok !== false && onOk) onOk(response);
  poller && poller.pollNow();
  return response;
}

// Called with every polled state; finishes the pending operation once it is seen to end.
export function trackOperation(state, seq) {
  if (!pending || seq <= pending.afterSeq || state.busy) return;
  const { feedback } = pending;
  pending = null;
  if (poller) poller.expecting = false;
  const error = String(state.error ?? '');
  const message = String(state.message ?? '');
  if (error) showFeedback(feedback, 'error', `${message || '操作失败'}：${error}`);
  else showFeedback(feedback, 'ok', message);
}

export function operationPending() { return pending !== null; }
