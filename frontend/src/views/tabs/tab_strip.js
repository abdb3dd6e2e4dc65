// The tab strip: a tab per session (its state dot, label, reopen and close buttons, the middle
// button's close and the context menu), dragging a tab to reorder the strip, and the scroll
// buttons shown while the strip overflows.
import { element } from '../../core/dom.js';
import { translate } from '../../core/i18n.js';
import { page, setTabs } from '../../core/store.js';
import { moveTab as moveTabRecord, tabLabel } from '../../rules/session_text.js';
import { tabStripOverflow } from '../../rules/utils.js';
import { showTabMenu } from './menus.js';

const el = (id) => document.getElementById(id);
const TAB_SCROLL_MIN_PX = 160;
const TAB_SCROLL_SHARE = 0.7;
const MIDDLE_BUTTON = 1;

// context: {selectTab, reopenTab, closeTab}, the tabs view's own operations.
export function createTabStrip(context) {
  let draggedId = null;

  function wireDragging(tab) {
    const node = tab.tabEl;
    node.draggable = true;
    node.addEventListener('dragstart', () => {
      draggedId = tab.id;
      node.classList.add('dragging');
    });
    node.addEventListener('dragend', () => {
      draggedId = null;
      node.classList.remove('dragging');
    });
    node.addEventListener('dragover', (event) => event.preventDefault());
    node.addEventListener('drop', (event) => {
      event.preventDefault();
      if (draggedId !== null) moveTab(draggedId, tab.id);
    });
  }

  function moveTab(dragged, target) {
    const order = [...page.tabs];
    if (!moveTabRecord(order, dragged, target)) return;
    setTabs(order);
    const newTab = el('btn-newtab');
    for (const tab of page.tabs) newTab.parentNode.insertBefore(tab.tabEl, newTab);
    scheduleTabScrollUpdate();
  }

  function renderTab(tab) {
    const node = tab.tabEl;
    node.replaceChildren();
    node.className = 'tab';
    node.append(
      element('span', `st ${tab.state}`),
      element('span', 'tname', tabLabel(tab, translate)),
    );
    const reopen = element('span', 'reopen', '↻');
    reopen.title = translate('reopen');
    const close = element('span', 'x', '✕');
    node.append(reopen, close);
    node.classList.toggle('exited', tab.state === 'exited');
    node.addEventListener('click', () => context.selectTab(tab.id));
    reopen.addEventListener('click', (event) => {
      event.stopPropagation();
      context.reopenTab(tab);
    });
    close.addEventListener('click', (event) => {
      event.stopPropagation();
      context.closeTab(tab.id);
    });
    node.addEventListener('auxclick', (event) => {
      if (event.button === MIDDLE_BUTTON) context.closeTab(tab.id);
    });
    node.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      context.selectTab(tab.id);
      showTabMenu(tab, event.clientX, event.clientY);
    });
    wireDragging(tab);
    const newTab = el('btn-newtab');
    newTab.parentNode.insertBefore(node, newTab);
    scheduleTabScrollUpdate();
  }

  function updateTab(tab) {
    const dot = tab.tabEl.querySelector('.st');
    if (dot) dot.className = `st ${tab.state}`;
    const label = tab.tabEl.querySelector('.tname');
    if (label) label.textContent = tabLabel(tab, translate);
    tab.tabEl.classList.toggle('exited', tab.state === 'exited');
  }

  function updateAllTabs() {
    for (const tab of page.tabs) {
      updateTab(tab);
      const reopen = tab.tabEl.querySelector('.reopen');
      if (reopen) reopen.title = translate('reopen');
    }
  }

  function updateTabScrollButtons() {
    const strip = el('tabbar');
    const { overflow, canScrollLeft, canScrollRight } = tabStripOverflow(
      strip.scrollLeft,
      strip.clientWidth,
      strip.scrollWidth,
    );
    const left = el('btn-tab-scroll-left');
    const right = el('btn-tab-scroll-right');
    left.hidden = !overflow;
    right.hidden = !overflow;
    left.disabled = !canScrollLeft;
    right.disabled = !canScrollRight;
  }

  let scrollUpdatePending = false;

  function scheduleTabScrollUpdate() {
    if (scrollUpdatePending) return;
    scrollUpdatePending = true;
    requestAnimationFrame(() => {
      scrollUpdatePending = false;
      updateTabScrollButtons();
    });
  }

  function scrollTabs(direction) {
    const strip = el('tabbar');
    const step = Math.max(TAB_SCROLL_MIN_PX, Math.floor(TAB_SCROLL_SHARE * strip.clientWidth));
    strip.scrollBy({ left: direction * step, behavior: 'smooth' });
  }

  const strip = el('tabbar');
  strip.addEventListener('scroll', updateTabScrollButtons, { passive: true });
  new ResizeObserver(scheduleTabScrollUpdate).observe(strip);
  el('btn-tab-scroll-left').addEventListener('click', () => scrollTabs(-1));
  el('btn-tab-scroll-right').addEventListener('click', () => scrollTabs(1));
  scheduleTabScrollUpdate();

  return { renderTab, updateTab, updateAllTabs, scheduleTabScrollUpdate };
}
