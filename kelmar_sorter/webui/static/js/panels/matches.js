// Matched styles with the proof side by side: the table's style image and the local photo
// that was found to be the same picture.

import { $, h, setText, str, num, fmtCount, baseName } from '../dom.js';
import { VirtualGrid, cell } from '../virtual-grid.js';
import { RowView, onNextFrame } from '../row-view.js';
import { sameValue } from '../state-sync.js';
import { act } from '../actions.js';
import { cachedThumb, wantThumbs, onThumb } from '../thumbs.js';
import { normalizeSpu } from './catalog.js';

function thumb(path, alt) {
  const box = h('div', { class: 'thumb' });
  if (!path) {
    box.classList.add('thumb-none');
    box.appendChild(h('span', null, '无文件'));
    return box;
  }
  box.dataset.thumbPath = path;
  box.dataset.alt = alt;
  fillThumb(box, cachedThumb(path), alt);
  return box;
}

function fillThumb(box, url, alt) {
  if (url === undefined) {
    box.classList.add('thumb-loading');
    box.replaceChildren(h('span', null, '载入中'));
  } else if (url === '') {
    box.classList.remove('thumb-loading');
    box.classList.add('thumb-none');
    box.replaceChildren(h('span', null, '无法预览'));
  } else {
    box.classList.remove('thumb-loading', 'thumb-none');
    const img = h('img', { alt: alt || '', decoding: 'async' });
    img.src = url;
    box.replaceChildren(img);
  }
}

// How the match was proved, beside the two pictures: the same file, or the same picture with how
// far apart the two look (0 is identical; the matcher accepts up to about 18).
function proofText(proof) {
  if (!proof || typeof proof !== 'object') return '';
  if (proof.method === 'sha256') return 'SHA-256 相同';
  if (proof.method === 'visual') return `同一画面，距离 ${num(proof.distance).toFixed(2)}`;
  return '';
}

function localPaths(detail) {
  const p = detail.local_image_path;
  return Array.isArray(p) ? p.map(str) : [str(p)];
}

export function createMatches() {
  const feedback = $('fb-step2');
  const filter = $('in-filter-match');
  const note = $('match-note');
  const count = $('count-matches');
  let details = [];
  const view = new RowView((d, needle) => str(d.spu).includes(needle));

  const grid = new VirtualGrid($('grid-matches'), {
    columns: [
      { key: 'style', label: '钉钉款式图' },
      { key: 'local', label: '本地原图' },
      { key: 'spu', label: '款号 / 品类' },
      { key: 'names', label: '文件' },
      { key: 'status', label: '状态' },
    ],
    template: '88px 88px minmax(120px, 1fr) minmax(160px, 1.6fr) 120px',
    rowHeight: 84,
    emptyText: '还没有匹配结果：完成第 1 步后点击“匹配本地图片”。',
    renderRow(row, d) {
      const local = localPaths(d)[0];
      const styleNames = Array.isArray(d.style_images) ? d.style_images.map(str) : [];
      const spu = str(d.spu);
      const proof = proofText(d.proof);
      const openBtn = local
        ? h('button', { type: 'button', class: 'btn small link', onclick: () => act(feedback, 'open_path', [local]) }, '打开原图')
        : null;
      row.append(
        cell(thumb(str(d.style_image_path), `${spu} 钉钉款式图`), 'thumb-cell'),
        cell(thumb(local, `${spu} 本地原图`), 'thumb-cell'),
        cell(h('div', { class: 'stack' }, h('span', { class: 'mono strong' }, spu), h('span', { class: 'muted' }, str(d.category))), '', spu),
        cell(h('div', { class: 'stack' },
          h('span', { class: 'muted', title: styleNames.join('，') }, `款式图：${styleNames.join('，') || '—'}`),
          h('span', { title: local }, `本地：${str(d.local_image_name) || baseName(local) || '—'}`),
          proof ? h('span', { class: 'proof' }, `判定：${proof}`) : null)),
        cell(h('div', { class: 'stack' }, h('span', { class: local ? 'badge badge-matched' : 'badge badge-warn' }, str(d.status) || '已匹配'), openBtn)),
      );
    },
    sameItem: sameValue,
    onRendered(visible) {
      // A hidden tab shows no rows: it asks for no pictures, and drops what it asked for before.
      const paths = [];
      if (grid.visible()) for (const d of visible) { paths.push(str(d.style_image_path)); paths.push(localPaths(d)[0]); }
      wantThumbs(paths.filter(Boolean));
    },
  });

  onThumb((path, url) => {
    for (const box of grid.spacer.querySelectorAll('.thumb[data-thumb-path]')) {
      if (box.dataset.thumbPath === path) fillThumb(box, url, box.dataset.alt);
    }
  });

  function apply() {
    const needle = normalizeSpu(filter.value);
    const list = view.rows(needle);
    grid.setItems(list);
    setText(note, needle ? `筛选出 ${fmtCount(list.length)} / ${fmtCount(details.length)} 款` : `共 ${fmtCount(details.length)} 款`);
  }
  filter.addEventListener('input', onNextFrame(() => { apply(); grid.scrollToTop(); }));

  return {
    keys: ['auto_match_details'],
    update(state) {
      details = Array.isArray(state.auto_match_details) ? state.auto_match_details : [];
      view.setItems(details);
      setText(count, details.length ? fmtCount(details.length) : '');
      apply();
    },
  };
}
