// The first-run guide (four steps: welcome, the phone, the required default relay, the installed
// tools; finishing opens New session) and the two coach marks over the empty window. Each
// remembers in local storage that it was seen.
import { openNewSession, provide } from '../core/actions.js';
import { commands } from '../core/commands.js';
import { translate } from '../core/i18n.js';
import { readConfig, saveConfig } from '../core/launcher_config.js';
import { openSitePage } from '../core/links.js';
import {
  afterLastOverlayClosed,
  closeAllOverlays,
  openOverlay,
  setOverlayDismissal,
} from '../core/overlays.js';
import { PUBLIC_RELAY_URL } from '../core/page_settings.js';
import { page } from '../core/store.js';
import { detectTools, renderToolDetection } from '../core/tool_detection.js';
import { coachPlacement } from '../rules/service_rules.js';

const el = (id) => document.getElementById(id);
export const ONBOARDED_KEY = 'quillmox.onboarded';
export const COACHED_KEY = 'quillmox.coached';
const GUIDE_STEPS = 4;
const RELAY_STEP = 2;
const TOOLS_STEP = 3;
const LAST_STEP = GUIDE_STEPS - 1;

export const coachSteps = [
  { target: 'empty-new', title: 'coach_new_title', body: 'coach_new_body', placement: 'below' },
  { target: 'statusbar', title: 'coach_mode_title', body: 'coach_mode_body', placement: 'above' },
];

export function createGuideView() {
  let guideStep = 0;
  let coachStep = 0;

  function stored(key) {
    try {
      return Boolean(localStorage.getItem(key));
    } catch {
      return false;
    }
  }

  function remember(key) {
    try {
      localStorage.setItem(key, '1');
    } catch (error) {
      console.error(`could not store ${key}:`, error);
    }
  }

  // ---- the guide

  async function openGuide() {
    if (!(await readConfig('the guide could not read the configuration'))) return;
    guideStep = 0;
    el('ob-relay').value = page.pageConfig?.default_relay || PUBLIC_RELAY_URL;
    renderGuideStep();
    openOverlay('ov-onboard');
  }

  function renderGuideStep() {
    for (const step of document.querySelectorAll('#ov-onboard .ob-step')) {
      step.hidden = Number(step.dataset.step) !== guideStep;
    }
    const dots = [];
    for (let n = 0; n < GUIDE_STEPS; n += 1) {
      const dot = document.createElement('span');
      dot.className = n === guideStep ? 'ob-dot on' : 'ob-dot';
      dots.push(dot);
    }
    el('ob-dots').replaceChildren(...dots);
    el('ob-back').hidden = guideStep === 0;
    el('ob-next').textContent = translate(guideStep === LAST_STEP ? 'ob_start' : 'ob_next');
    if (guideStep === TOOLS_STEP) renderToolDetection(el('ob-tools'), 0);
  }

  async function saveGuideRelay() {
    const field = el('ob-relay');
    const value = field.value.trim();
    if (!value) {
      field.classList.add('invalid');
      field.title = translate('ob_relay_required');
      field.focus();
      return false;
    }
    field.classList.remove('invalid');
    field.removeAttribute('title');
    // Saved without waiting: the guide goes on whatever the save gives.
    if (value !== (page.pageConfig?.default_relay ?? ''))
      saveConfig({ ...page.pageConfig, default_relay: value });
    return true;
  }

  async function guideNext() {
    if (guideStep === RELAY_STEP && !(await saveGuideRelay())) return;
    if (guideStep < LAST_STEP) {
      guideStep += 1;
      renderGuideStep();
    } else {
      await finishGuide();
    }
  }

  function guideBack() {
    if (guideStep === 0) return;
    guideStep -= 1;
    renderGuideStep();
  }

  async function finishGuide() {
    if (!(await saveGuideRelay())) return;
    remember(ONBOARDED_KEY);
    closeAllOverlays();
    await detectTools();
    await openNewSession();
  }

  function skipGuide() {
    remember(ONBOARDED_KEY);
    closeAllOverlays();
    commands.detect_tools().catch((error) => console.error('detect_tools failed:', error));
  }

  // ---- coach marks

  function maybeStartCoach() {
    if (stored(COACHED_KEY)) return;
    if (document.querySelector('.overlay.show')) return;
    if (page.tabs.length > 0 || el('coach')) return;
    startCoach();
  }

  function element(tag, className, id, text) {
    const made = document.createElement(tag);
    made.className = className;
    if (id) made.id = id;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  // The layer over the window: the ring, and the bubble with ×, title, body, counter and button.
  function coachLayer() {
    const skip = element('button', 'coach-skip', 'coach-skip', '×');
    skip.type = 'button';
    skip.setAttribute('aria-label', translate('close'));
    skip.title = translate('close');
    const next = element('button', 'btn primary coach-next', 'coach-next');
    next.type = 'button';
    const foot = element('div', 'coach-foot');
    foot.append(element('span', 'coach-step', 'coach-stepn'), next);
    const bubble = element('div', 'coach-bubble', 'coach-bubble');
    bubble.append(
      skip,
      element('div', 'coach-title', 'coach-title'),
      element('div', 'coach-body', 'coach-body'),
      foot,
    );
    const layer = element('div', 'coach', 'coach');
    layer.append(element('div', 'coach-ring', 'coach-ring'), bubble);
    return layer;
  }

  function startCoach() {
    coachStep = 0;
    const layer = coachLayer();
    document.body.appendChild(layer);
    layer.addEventListener('click', (event) => {
      if (event.target === layer) finishCoach();
    });
    el('coach-skip').addEventListener('click', finishCoach);
    el('coach-next').addEventListener('click', () => {
      if (coachStep < coachSteps.length - 1) {
        coachStep += 1;
        renderCoachStep();
      } else {
        finishCoach();
      }
    });
    window.addEventListener('resize', placeCoach);
    renderCoachStep();
  }

  function renderCoachStep() {
    const step = coachSteps[coachStep];
    el('coach-title').textContent = translate(step.title);
    el('coach-body').textContent = translate(step.body);
    el('coach-stepn').textContent = `${coachStep + 1} / ${coachSteps.length}`;
    el('coach-next').textContent = translate(
      coachStep === coachSteps.length - 1 ? 'coach_done' : 'coach_next',
    );
    placeCoach();
  }

  function placeCoach() {
    const step = coachSteps[coachStep];
    const target = el(step?.target);
    const ring = el('coach-ring');
    const bubble = el('coach-bubble');
    if (!target || !ring || !bubble) return;
    const box = target.getBoundingClientRect();
    const placed = coachPlacement(
      box,
      { width: bubble.offsetWidth, height: bubble.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
      step.placement,
    );
    ring.classList.add('placed');
    Object.assign(ring.style, {
      left: `${placed.ring.left}px`,
      top: `${placed.ring.top}px`,
      width: `${placed.ring.width}px`,
      height: `${placed.ring.height}px`,
    });
    bubble.style.left = `${placed.bubble.left}px`;
    bubble.style.top = `${placed.bubble.top}px`;
  }

  function finishCoach() {
    remember(COACHED_KEY);
    el('coach')?.remove();
    window.removeEventListener('resize', placeCoach);
  }

  provide({ openGuide });
  setOverlayDismissal('ov-onboard', skipGuide);
  afterLastOverlayClosed(maybeStartCoach);
  el('ob-relay').placeholder = PUBLIC_RELAY_URL;
  el('ob-next').addEventListener('click', guideNext);
  el('ob-back').addEventListener('click', guideBack);
  el('ob-skip').addEventListener('click', skipGuide);
  el('ob-get-app').addEventListener('click', () => openSitePage('/'));

  return { openGuide, maybeStartCoach };
}
