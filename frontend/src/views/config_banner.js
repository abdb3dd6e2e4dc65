// The banner at the top of Settings that tells the user config.json could not be read (the
// desktop's answer: the file and what is wrong with it), or that a save kept the unreadable file
// beside the new one, and where. It follows the store's `configProblem` and the language.
import { element as node } from '../core/dom.js';
import { translate } from '../core/i18n.js';
import { page, setConfigProblem, subscribe } from '../core/store.js';

export function createConfigBanner() {
  const banner = node('div', 'config-banner');
  banner.id = 'config-banner';
  banner.setAttribute('role', 'alert');
  const text = node('span', 'config-banner-text');
  const dismiss = node('button', 'config-banner-close', '✕');
  dismiss.type = 'button';
  dismiss.addEventListener('click', () => setConfigProblem(null));
  banner.append(text, dismiss);
  document.querySelector('#ov-settings .card')?.prepend(banner);

  function render() {
    const problem = page.configProblem;
    banner.hidden = !problem;
    dismiss.title = translate('close');
    if (!problem) return;
    text.textContent =
      problem.kind === 'kept'
        ? translate('config_kept', problem.path)
        : translate('config_unreadable', problem.detail);
  }
  subscribe('configProblem', render);
  render();
  return { render };
}
