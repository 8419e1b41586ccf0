// Page start: builds the panels, polls the state record and hands each panel the part of
// it that it shows, only when that part changed.

import { $ } from './dom.js';
import { Poller } from './poller.js';
import { bindPoller, trackOperation } from './actions.js';
import { createStatus, createStepBar, showOffline } from './panels/status.js';
import { createWorkflow } from './panels/workflow.js';
import { createCatalog } from './panels/catalog.js';
import { createMatches } from './panels/matches.js';
import { createTasks } from './panels/tasks.js';
import { createLeftovers } from './panels/leftovers.js';
import { createWritebackRows } from './panels/writeback.js';
import { createLog } from './panels/log.js';
import { createSettings } from './panels/settings.js';
import { sameValue } from './state-sync.js';

function setupTabs() {
  const tabs = Array.from($('tabs').querySelectorAll('[role="tab"]'));
  const select = (tab, focus) => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      $(t.getAttribute('aria-controls')).hidden = !on;
    }
    if (focus) tab.focus();
    // A grid that was hidden has no height yet; let it measure itself now.
    window.dispatchEvent(new Event('resize'));
  };
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (e) => {
      let j = -1;
      if (e.key === 'ArrowRight') j = (i + 1) % tabs.length;
      else if (e.key === 'ArrowLeft') j = (i + tabs.length - 1) % tabs.length;
      else if (e.key === 'Home') j = 0;
      else if (e.key === 'End') j = tabs.length - 1;
      if (j >= 0) { e.preventDefault(); select(tabs[j], true); }
    });
  });
  return (id) => select($(id), false);
}

function jumpTo(cardId) {
  const card = $(cardId);
  card.scrollIntoView({ block: 'start', behavior: 'smooth' });
  const target = card.querySelector('button:not([disabled]), input:not([disabled])');
  if (target) target.focus({ preventScroll: true });
}

function main() {
  const showTab = setupTabs();
  const settings = createSettings();
  const panels = [
    createStatus(),
    createStepBar(jumpTo),
    createWorkflow({ workingFolders: settings.workingFolders }),
    createCatalog(),
    createMatches(),
    createTasks(),
    createLeftovers(),
    createWritebackRows(),
    createLog(),
    settings,
  ];
  const perf = { firstRender: 0, polls: 0, renders: 0, lastRenderMs: 0 };
  window.kelmarPerf = perf;
  let lastWriteback = null;

  let previous = null;

  // changed: the keys the last answer brought, or null when a whole record came.
  function render(state, changed) {
    const t0 = performance.now();
    // A panel is updated when one of its keys differs from the last state it saw. A partial answer
    // names the keys that changed; a whole record is compared key by key, and the comparison stops
    // at the first difference, so a changed state costs little to check.
    const changedKeys = new Map();
    const keyChanged = (key) => {
      if (!changedKeys.has(key)) {
        const differs = changed === null ? !sameValue(previous[key], state[key]) : changed.has(key);
        changedKeys.set(key, differs);
      }
      return changedKeys.get(key);
    };
    for (const panel of panels) {
      if (previous !== null && !panel.keys.some(keyChanged)) continue;
      panel.update(state);
    }
    previous = state;
    // Bring the manifest rows into view once a new manifest is prepared.
    const wb = state.writeback || {};
    const manifestKey = wb.prepared ? `${wb.manifest}|${wb.confirmation}` : '';
    if (manifestKey && lastWriteback !== null && manifestKey !== lastWriteback) showTab('tab-writeback');
    lastWriteback = manifestKey;
    perf.renders += 1;
    perf.lastRenderMs = performance.now() - t0;
    if (!perf.firstRender) {
      perf.firstRender = performance.now();
      performance.mark('kelmar-first-render');
      document.body.dataset.ready = '1';
    }
  }

  const poller = new Poller({
    onState(state, seq, changed) {
      perf.polls += 1;
      if (changed === null || changed.size) render(state, changed);
      trackOperation(state, seq);
    },
    onConnection(ok, message) { showOffline(ok, message); },
  });
  perf.poller = poller.stats;
  // One poll-and-render cycle on demand, and one answer taken as if polled, for the benchmark.
  perf.pollOnce = () => poller.tick();
  perf.receive = (answer) => poller.receive(null, answer);
  bindPoller(poller);
  poller.start();
}

main();
