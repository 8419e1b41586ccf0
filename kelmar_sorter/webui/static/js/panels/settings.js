// Working folders, base paths, environment checks, the background precache service and
// updates.

import { $, h, setText, replaceChildren, str, num, fmtCount, fmtTime } from '../dom.js';
import { act } from '../actions.js';

const WORKING_FOLDERS = [
  ['photo_root', '商品图片目录'],
  ['target_root', '输出根目录'],
  ['logo_root', '品牌标目录'],
  ['style_download_root', '款式图下载目录'],
];

const BASE_PATHS = [
  ['local_index', '本地人工表'],
  ['audit_root', '缓存目录'],
  ['style_download_root', '钉钉款式图下载目录'],
  ['queue_env', '钉钉快照 queue.env'],
  ['razuz_python_app', '内置钉钉客户端'],
  ['razuz_config', '内置钉钉配置'],
];

function pathForm(form, prefix, fields, onChoose, submitLabel) {
  const inputs = {};
  for (const [field, label] of fields) {
    const id = `${prefix}-${field}`;
    const input = h('input', { type: 'text', id, spellcheck: 'false' });
    input.addEventListener('input', () => { input.dataset.dirty = '1'; });
    inputs[field] = input;
    form.appendChild(h('div', { class: 'path-row' },
      h('label', { for: id }, label),
      input,
      h('button', { type: 'button', class: 'btn small', onclick: () => onChoose(field, input) }, '选择…')));
  }
  form.appendChild(h('div', { class: 'buttons' }, h('button', { type: 'submit', class: 'btn primary small' }, submitLabel)));
  return inputs;
}

function fillInputs(inputs, values) {
  for (const [field, input] of Object.entries(inputs)) {
    if (input.dataset.dirty || document.activeElement === input) continue;
    input.value = str(values[field]);
  }
}

function facts(el, pairs) {
  replaceChildren(el, pairs.filter(([, v]) => v !== '' && v !== null && v !== undefined)
    .map(([k, v]) => h('div', { class: 'fact' }, h('dt', null, k), h('dd', null, String(v)))));
}

export function createSettings() {
  const fbFolders = $('fb-folders');
  const fbBase = $('fb-base');
  const folderForm = $('form-folders');
  const baseForm = $('form-base');

  const folderInputs = pathForm(folderForm, 'wf', WORKING_FOLDERS, async (field, input) => {
    const r = await act(fbFolders, 'choose_folder', [field]);
    if (r && r.ok !== false && !r.cancelled && r.value !== undefined) { input.value = str(r.value); delete input.dataset.dirty; }
  }, '保存工作目录');
  folderForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await act(fbFolders, 'save_paths', [workingFolders()]);
    if (r && r.ok !== false) for (const input of Object.values(folderInputs)) delete input.dataset.dirty;
  });

  const baseInputs = pathForm(baseForm, 'bp', BASE_PATHS, async (field, input) => {
    const r = await act(fbBase, 'choose_config_path', [field]);
    if (r && r.ok !== false && !r.cancelled && r.value !== undefined) { input.value = str(r.value); input.dataset.dirty = '1'; }
  }, '保存基础路径');
  baseForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const values = {};
    for (const [field, input] of Object.entries(baseInputs)) values[field] = input.value.trim();
    const r = await act(fbBase, 'save_config_paths', [values]);
    if (r && r.ok !== false) for (const input of Object.values(baseInputs)) delete input.dataset.dirty;
  });

  $('btn-env-refresh').addEventListener('click', () => act($('fb-env'), 'refresh_environment_checks'));
  $('btn-bg-trigger').addEventListener('click', () => act($('fb-bg'), 'trigger_background_precache'));
  $('btn-bg-start').addEventListener('click', () => act($('fb-bg'), 'start_background_precache_service', [20, 3600]));
  $('btn-bg-stop').addEventListener('click', () => act($('fb-bg'), 'stop_background_precache_service'));
  $('btn-update-check').addEventListener('click', () => act($('fb-update'), 'check_for_updates'));
  $('btn-update-install').addEventListener('click', () => act($('fb-update'), 'install_update'));

  // The four working folders as the form holds them; save_paths always takes all four.
  function workingFolders() {
    const values = {};
    for (const [field, input] of Object.entries(folderInputs)) values[field] = input.value.trim();
    return values;
  }

  return {
    workingFolders,
    keys: ['paths', 'config_paths', 'environment_checks', 'local_index_binding', 'background_precache', 'style_precache', 'update', 'busy'],
    update(state) {
      fillInputs(folderInputs, state.paths || {});
      fillInputs(baseInputs, state.config_paths || {});

      const checks = Array.isArray(state.environment_checks) ? state.environment_checks : [];
      const body = $('env-table').tBodies[0];
      body.replaceChildren(...checks.map((c) => {
        const st = c.ok ? ['正常', 'badge-matched'] : c.required ? ['缺失', 'badge-bad'] : ['可选', 'badge-pending'];
        return h('tr', null,
          h('th', { scope: 'row' }, str(c.label)),
          h('td', null, h('span', { class: `badge ${st[1]}` }, st[0])),
          h('td', { class: 'mono small path-cell', title: str(c.value) }, str(c.value) || '—'),
          h('td', { class: c.ok ? 'muted' : 'problem' }, str(c.message)));
      }));
      const failing = checks.filter((c) => !c.ok && c.required).length;
      const badge = $('count-settings');
      setText(badge, failing ? String(failing) : '');
      badge.title = failing ? `${failing} 项环境检测未通过` : '';

      const b = state.local_index_binding || {};
      const line = $('binding-line');
      setText(line, b.bound ? `本地人工表已绑定：${str(b.path)}${b.bound_at ? `（${fmtTime(b.bound_at)}）` : ''}` : `本地人工表未绑定：${str(b.message) || '请先选择并绑定当前最新的本地人工表'}`);
      line.dataset.kind = b.bound ? 'ok' : 'warn';

      const bg = state.background_precache || {};
      const sp = state.style_precache || {};
      facts($('bg-facts'), [
        ['状态', bg.running ? '运行中' : bg.enabled ? '已启动' : '已停止'],
        ['说明', str(bg.last_message)],
        ['上次开始', fmtTime(bg.last_started_at)],
        ['上次结束', fmtTime(bg.last_finished_at)],
        ['下次运行', fmtTime(bg.next_run_at)],
        ['间隔', bg.interval_seconds ? `${num(bg.interval_seconds)} 秒` : ''],
        ['错误', str(bg.last_error)],
        ['最近预缓存', sp.completed ? `目标 ${fmtCount(sp.row_count)} 款 / ${fmtCount(sp.url_count)} 张，新下载 ${fmtCount(sp.downloaded_count)}，复用 ${fmtCount(sp.already_cached_count)}，失败 ${fmtCount(sp.failed_count)}` : ''],
      ]);
      const up = state.update || {};
      facts($('update-facts'), [
        ['当前版本', str(up.current_version)],
        ['最新版本', str(up.latest_version)],
        ['状态', str(up.message)],
        ['更新地址', str(up.manifest_url)],
      ]);
      $('btn-update-install').disabled = !up.available || !!state.busy;
      $('btn-update-check').disabled = !!state.busy;
    },
  };
}
