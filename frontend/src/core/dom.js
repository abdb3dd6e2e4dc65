// Small element helpers the launcher screens share.
import { translate } from './i18n.js';
import { confirm } from './overlays.js';

// An element with a class and a text, both optional; the text goes in as plain text.
export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The danger-style confirmation before something named by `subject` is deleted.
export function confirmDelete(titleKey, messageKey, subject) {
  return confirm({
    title: translate(titleKey),
    message: translate(messageKey, subject),
    okLabel: translate('delete'),
    danger: true,
  });
}
