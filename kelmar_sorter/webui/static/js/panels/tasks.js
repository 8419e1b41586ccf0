// The plan's review folders with each folder's validation problems, and the two hand tools:
// add files to a folder, open a folder.

import { $, h, setText, str, fmtCount } from '../dom.js';
import { VirtualGrid, cell } from '../virtual-grid.js';
import { RowView, onNextFrame } from '../row-view.js';
import { sameValue } from '../state-sync.js';
import { act } from '../actions.js';
import { normalizeSpu } from './catalog.js';

function validationOf(task) {
  return task.validation && typeof task.validation === 'object' ? task.validation : {};
}

export function taskErrors(task) {
  const v = validationOf(task);
  if (Array.isArray(v.errors) && v.errors.length) return v.errors.map(str);
  if (!('ready' in v)) return ['尚未校验'];
  return [];
}

export function createTasks() {
  const feedback = $('fb-tasks');
  const filter = $('in-filter-task');
  const select = $('sel-filter-task');
  const note = $('task-note');
  const count = $('count-tasks');
  let tasks = [];
  let bad = 0;
  const view = new RowView((t, needle, want) => {
    if (needle && !str(t.spu).includes(needle) && !normalizeSpu(t.folder_name).includes(needle)) return false;
    if (want === 'bad') return validationOf(t).ready !== true;
    if (want === 'ok') return validationOf(t).ready === true;
    return true;
  });

  const grid = new VirtualGrid($('grid-tasks'), {
    columns: [
      { key: 'folder', label: '文件夹 / 品类' },
      { key: 'state', label: '校验' },
      { key: 'errors', label: '问题 / 素材' },
      { key: 'actions', label: '操作' },
    ],
    template: 'minmax(150px, 1.2fr) 84px minmax(180px, 2fr) 148px',
    rowHeight: 56,
    emptyText: '还没有整理任务：完成第 2 步后点击“开始整理”。',
    sameItem: sameValue,
    renderRow(row, task) {
      const v = validationOf(task);
      const ok = v.ready === true;
      const errors = taskErrors(task);
      const files = Array.isArray(v.files) ? v.files.length : 0;
      const detail = ok
        ? `素材齐全：${files} 个文件，正面 ${(v.fronts || []).length}，反面 ${(v.reverse_candidates || []).length}`
        : errors.join('；');
      const spu = str(task.spu);
      row.classList.toggle('row-bad', !ok);
      row.append(
        cell(h('div', { class: 'stack' }, h('span', { class: 'mono strong' }, str(task.folder_name) || spu), h('span', { class: 'muted' }, str(task.category))), '', str(task.review_dir)),
        cell(h('span', { class: ok ? 'badge badge-matched' : 'badge badge-bad' }, ok ? '合格' : '未通过')),
        cell(h('span', { class: ok ? 'muted two-lines' : 'problem two-lines' }, detail), '', detail),
        cell(h('div', { class: 'row-actions' },
          h('button', { type: 'button', class: 'btn small', onclick: () => act(feedback, 'add_review_files', [spu]) }, '补图'),
          h('button', { type: 'button', class: 'btn small', onclick: () => act(feedback, 'open_path', [str(task.review_dir)]) }, '打开'))),
      );
    },
  });

  function apply() {
    const list = view.rows(normalizeSpu(filter.value), select.value);
    grid.setItems(list);
    setText(note, tasks.length ? `共 ${fmtCount(tasks.length)} 个文件夹，未通过 ${fmtCount(bad)} 个${list.length !== tasks.length ? `，显示 ${fmtCount(list.length)} 个` : ''}` : '');
  }
  const onFilter = onNextFrame(() => { apply(); grid.scrollToTop(); });
  filter.addEventListener('input', onFilter);
  select.addEventListener('change', onFilter);

  return {
    keys: ['tasks'],
    update(state) {
      tasks = Array.isArray(state.tasks) ? state.tasks : [];
      view.setItems(tasks);
      bad = tasks.filter((t) => validationOf(t).ready !== true).length;
      setText(count, tasks.length ? (bad ? `${fmtCount(bad)}/${fmtCount(tasks.length)}` : fmtCount(tasks.length)) : '');
      count.classList.toggle('warn', bad > 0);
      apply();
    },
  };
}
