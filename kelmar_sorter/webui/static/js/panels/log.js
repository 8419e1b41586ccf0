// The run log with its levels coloured; stays at the bottom while the operator has not
// scrolled up.

import { $, h, setText, str } from '../dom.js';

const LEVEL_TEXT = { error: '错误', warning: '警告', info: '信息' };

export function createLog() {
  const list = $('log');
  const count = $('count-log');
  return {
    keys: ['logs'],
    update(state) {
      const logs = Array.isArray(state.logs) ? state.logs : [];
      const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 24;
      const nodes = logs.map((e) => {
        const level = str(e.level);
        const key = LEVEL_TEXT[level] ? level : 'info';
        return h('li', { class: `log-entry log-${key}` },
          h('time', null, str(e.time)),
          h('span', { class: 'log-level' }, LEVEL_TEXT[key]),
          h('span', { class: 'log-message' }, str(e.message)));
      });
      list.replaceChildren(...nodes);
      if (!logs.length) list.appendChild(h('li', { class: 'log-empty' }, '暂无日志'));
      if (atBottom) list.scrollTop = list.scrollHeight;
      const errors = logs.filter((e) => e.level === 'error').length;
      setText(count, logs.length ? String(logs.length) : '');
      count.classList.toggle('bad', errors > 0);
    },
  };
}
