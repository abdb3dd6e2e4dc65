// The status bar under the terminals: the active tab's relay pill (its pairing view on a click),
// relay, title with the remote-mode pill, project, the split marker and the grid size.
import { showPairing } from '../../core/actions.js';
import { element } from '../../core/dom.js';
import { translate } from '../../core/i18n.js';
import { activeTab, page } from '../../core/store.js';
import { modeIsOn, parseSessionTitle, relayPillWord } from '../../rules/session_text.js';

const el = (id) => document.getElementById(id);

export function createStatusBar() {
  function relayPill(tab) {
    const pill = element('span', 'relaypill');
    const dot = element('span', 'gdot');
    if (tab.state === 'exited') dot.style.background = 'var(--dim)';
    else if (tab.state !== 'paired') dot.style.background = 'var(--yellow)';
    pill.append(dot, element('span', '', translate(relayPillWord(tab.state))));
    const qr = element('span', 'relaypill-qr');
    qr.innerHTML =
      '<svg viewBox="0 0 12 12" width="12" height="12" fill="currentColor"><path d="M0 0h5v5H0zM1 1v3h3V1zM7 0h5v5H7zm1 1v3h3V1zM0 7h5v5H0zm1 1v3h3V8zM7 7h2v2H7zm3 0h2v2h-2zM7 10h2v2H7zm3 0h2v2h-2z"/></svg>';
    pill.append(qr);
    pill.title = translate('view_qr');
    pill.addEventListener('click', () => showPairing(tab));
    return pill;
  }

  function modePill(parsed) {
    const pill = element('span', 'statusmode');
    const on = modeIsOn(parsed.modeLabel);
    const dot = element('span', 'mode-dot');
    dot.classList.toggle('on', on);
    pill.append(
      dot,
      element('span', 'mode-label', `【${translate(on ? 'mode_remote_on' : 'mode_local_off')}】`),
    );
    if (parsed.toggleHint) pill.append(element('span', 'mode-hint', translate('mode_toggle_hint')));
    return pill;
  }

  function statusItems(tab) {
    const items = [];
    if (tab.mode === 'relay') items.push(relayPill(tab), element('span', '', tab.relay ?? ''));
    else items.push(element('span', '', translate('local_mode')));
    const parsed = parseSessionTitle(tab.title);
    items.push(element('span', '', parsed.base));
    if (parsed.modeLabel !== undefined) items.push(modePill(parsed));
    items.push(element('span', '', tab.project ?? ''));
    if (page.splitView && page.splitPartnerId)
      items.push(element('span', '', translate('split_on')));
    return items;
  }

  function renderStatusBar() {
    el('btn-split').disabled = page.tabs.length < 2;
    const bar = el('statusbar');
    bar.replaceChildren();
    const tab = activeTab();
    if (!tab) {
      bar.append(element('span', 'muted', translate('ready')));
      return;
    }
    statusItems(tab).forEach((item, index) => {
      if (index > 0) bar.append(element('span', 'sep', '·'));
      bar.append(item);
    });
    bar.append(element('span', 'right', `${tab.term.cols} × ${tab.term.rows}`));
  }

  return { renderStatusBar };
}
