// The project-terminal panel in the page: the tab strip with its scroll buttons and "＋", one pane
// per terminal in #embedded-shell-terminals, and the three session events, around the logic of
// project_terminal_core.js.
import { callCommand } from '../../core/commands.js';
import { listen } from '../../core/shell.js';
import { createProjectTerminalCore } from './project_terminal_core.js';
import { disposeTerminal, openTerminal } from '../../core/terminal_view.js';
import { tabStripOverflow } from '../../rules/utils.js';

const SCROLL_MIN_PX = 120;
const SCROLL_SHARE = 0.7;

const el = (id) => document.getElementById(id);

function span(className, text) {
  const node = document.createElement('span');
  if (className) node.className = className;
  node.textContent = text;
  return node;
}

function createPanelView(terminalOptions) {
  const panel = el('embedded-shell-panel');
  const strip = el('embedded-shell-tabs');
  const area = el('embedded-shell-terminals');
  const add = el('embedded-shell-add');
  const left = el('embedded-shell-scroll-left');
  const right = el('embedded-shell-scroll-right');

  function updateScrollButtons() {
    const { overflow, canScrollLeft, canScrollRight } = tabStripOverflow(
      strip.scrollLeft,
      strip.clientWidth,
      strip.scrollWidth,
    );
    left.hidden = !overflow;
    right.hidden = !overflow;
    left.disabled = !canScrollLeft;
    right.disabled = !canScrollRight;
  }

  function scrollStrip(direction) {
    const step = Math.max(SCROLL_MIN_PX, Math.floor(SCROLL_SHARE * strip.clientWidth));
    strip.scrollBy({ left: direction * step, behavior: 'smooth' });
  }

  return {
    wire({ onAdd, onAreaResize }) {
      add.addEventListener('click', onAdd);
      left.addEventListener('click', () => scrollStrip(-1));
      right.addEventListener('click', () => scrollStrip(1));
      strip.addEventListener('scroll', updateScrollButtons, { passive: true });
      new ResizeObserver(updateScrollButtons).observe(strip);
      new ResizeObserver(onAreaResize).observe(area);
    },
    open(record, { badge, onSelect, onClose }) {
      const tab = document.createElement('button');
      tab.type = 'button';
      tab.className = 'embedded-shell-tab';
      const close = span('embedded-shell-tab-close', '×');
      tab.append(
        span('', record.title),
        span(`embedded-shell-tab-kind ${record.kind}`, badge),
        close,
      );
      tab.addEventListener('click', onSelect);
      close.addEventListener('click', (event) => {
        event.stopPropagation();
        onClose();
      });
      strip.appendChild(tab);
      const pane = document.createElement('div');
      pane.className = 'embedded-shell-pane';
      area.appendChild(pane);
      const { term, fit } = openTerminal(pane, terminalOptions());
      Object.assign(record, { term, fit, pane, tabEl: tab });
    },
    dispose(record) {
      disposeTerminal(record.term);
      record.pane.remove();
      record.tabEl.remove();
    },
    render({ terminals, currentSessionId, activeId, displayed }) {
      for (const record of terminals) {
        const shown = displayed && record.ownerSessionId === currentSessionId;
        const active = shown && record.id === activeId;
        record.tabEl.hidden = !shown;
        record.tabEl.classList.toggle('active', active);
        record.tabEl.classList.toggle('exited', record.state === 'exited');
        record.pane.classList.toggle('active', active);
      }
      add.disabled = currentSessionId === null;
      requestAnimationFrame(updateScrollButtons);
    },
    setHidden(hidden) {
      panel.setAttribute('aria-hidden', String(hidden));
    },
    scrollTabIntoView(record) {
      record.tabEl.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
    },
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function createProjectTerminals(options) {
  const view = createPanelView(options.terminalOptions);
  const core = createProjectTerminalCore(options, {
    invoke: callCommand,
    sleep,
    nextFrame: (run) => requestAnimationFrame(run),
    view,
  });
  view.wire({ onAdd: () => core.addFromButton(), onAreaResize: () => core.refit() });
  for (const [event, handle] of Object.entries(core.events)) {
    listen(event, ({ payload }) => handle(payload)).catch(() => {});
  }
  return core;
}
