// The page's start-up. The shell comes first: it replaces alert and confirm before any other
// module runs.
import { appVersion } from './core/shell.js';
import { applyPageTexts, setLanguageStep, translate } from './core/i18n.js';
import { wireContextMenus } from './core/menu.js';
import { confirm, openOverlay, wireOverlays } from './core/overlays.js';
import { activeTab, page, setPanels } from './core/store.js';
import { fitVisibleTabs, redrawAllTerminals, terminalOptions } from './core/terminal_view.js';
import { applyTheme, toggleTheme } from './core/theme.js';
import { checkUpdateAtStart, wireAbout, wireExternalLinks } from './views/about.js';
import { wireDiagnostics } from './views/diagnostics.js';
import { maybeStartCoach, openGuide, wireGuide } from './views/guide.js';
import { refreshAndroidDownload, wireLanding } from './views/landing.js';
import { wireNewSession } from './views/new_session.js';
import { wirePairing } from './views/pairing.js';
import { createProjectTerminals } from './views/project_terminals/project_terminals.js';
import { wireSettings } from './views/settings.js';
import { wireShortcuts } from './views/shortcuts.js';
import { hideBootSplash } from './views/splash.js';
import { subscribeSessionEvents } from './views/tabs/session_events.js';
import { renderStatusBar, updateAllTabs, updateLanding, wireTabStrip } from './views/tabs/tabs.js';
import { attachTooltips } from './views/tooltips.js';
import { createWorkspacePanel } from './views/workspace/workspace_panel.js';

const ONBOARDED_KEY = 'quillmox.onboarded';
const COACH_DELAY_MS = 400;

function wireTitleBar() {
  document.getElementById('btn-theme').addEventListener('click', toggleTheme);
  document.getElementById('btn-help').addEventListener('click', () => openOverlay('ov-help'));
  document.getElementById('btn-open-clear').addEventListener('click', () => openOverlay('ov-clear'));
}

async function showVersion() {
  try {
    document.getElementById('about-app-version').textContent = await appVersion();
  } catch (error) {
    console.error('could not read the application version:', error);
  }
}

function workspacePanelOptions() {
  return {
    translate,
    afterLayoutChange: fitVisibleTabs,
    confirm: (message) => confirm({ title: translate('workspace_git'), message, danger: true }),
    onClose: () => {
      const tab = activeTab();
      if (tab) tab.sidePanelMode = null;
      page.projectTerminals?.setVisible(false);
    },
    onModeChange: (mode) => {
      const tab = activeTab();
      if (tab) tab.sidePanelMode = mode;
      page.projectTerminals?.setVisible(mode === 'shell');
    },
  };
}

function projectTerminalOptions() {
  const title = () => translate('term_tool_shell');
  return {
    translate,
    terminalOptions,
    currentProject: () => activeTab()?.project?.trim() || null,
    currentSession: () => {
      const tab = activeTab();
      return tab ? { id: tab.id, mode: tab.mode, project: tab.project } : null;
    },
    focusMainTerminal: () => activeTab()?.term.focus(),
    afterLayoutChange: fitVisibleTabs,
    confirm: (message) => confirm({ title: title(), message, okLabel: translate('close'), danger: true }),
    notice: (message) =>
      confirm({ title: title(), message, okLabel: translate('confirm_ok'), hideCancel: true }),
    onRequestClose: () => page.workspacePanel?.close(),
  };
}

// The stage's size drives the fits of the shown terminals, then the status bar's size.
function watchStage() {
  new ResizeObserver(() => {
    fitVisibleTabs();
    renderStatusBar();
  }).observe(document.getElementById('terminals'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') redrawAllTerminals();
  });
}

function wireControls() {
  wireOverlays();
  attachTooltips();
  wireTitleBar();
  wireTabStrip();
  wireContextMenus();
  watchStage();
  wireExternalLinks();
  wireAbout();
  wireDiagnostics();
  wireGuide();
  wireNewSession();
  wireLanding();
  wirePairing();
  wireSettings();
  setLanguageStep('tabs', updateAllTabs);
  setLanguageStep('statusBar', renderStatusBar);
  wireShortcuts();
  setLanguageStep('workspacePanel', () => page.workspacePanel?.retranslate());
}

function storedOnboarded() {
  try {
    return Boolean(localStorage.getItem(ONBOARDED_KEY));
  } catch {
    return false;
  }
}

async function startPage() {
  try {
    if (navigator.userAgent.includes('Windows')) document.body.classList.add('plat-win');
    applyPageTexts();
    applyTheme();
    setPanels({
      workspacePanel: createWorkspacePanel(workspacePanelOptions()),
      projectTerminals: createProjectTerminals(projectTerminalOptions()),
    });
    wireControls();
    showVersion();
    await subscribeSessionEvents();
    updateLanding();
    renderStatusBar();
    checkUpdateAtStart();
    refreshAndroidDownload();
    if (storedOnboarded()) setTimeout(maybeStartCoach, COACH_DELAY_MS);
    else openGuide();
  } catch (error) {
    console.error('page start-up failed:', error);
  } finally {
    await hideBootSplash();
  }
}

startPage();
