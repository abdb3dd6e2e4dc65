// The page's start-up. The shell comes first: it replaces alert and confirm before any other
// module runs.
import { appVersion } from './core/shell.js';
import { applyPageTexts, setLanguageStep, translate } from './core/i18n.js';
import { wireContextMenus } from './core/menu.js';
import { askText, confirm, openOverlay, wireOverlays } from './core/overlays.js';
import { activeTab, page, setPanels } from './core/store.js';
import { fitVisibleTabs, redrawAllTerminals, terminalOptions } from './core/terminal_view.js';
import { applyTheme, toggleTheme } from './core/theme.js';
import { createAboutView } from './views/about.js';
import { createConfigBanner } from './views/config_banner.js';
import { createDiagnosticsView } from './views/diagnostics.js';
import { createGuideView } from './views/guide.js';
import { createLandingView } from './views/landing.js';
import { createNewSessionView } from './views/new_session.js';
import { createPairingView } from './views/pairing.js';
import { createProjectTerminals } from './views/project_terminals/project_terminals.js';
import { createSettingsView } from './views/settings.js';
import { createShortcutsView } from './views/shortcuts.js';
import { createSplashView } from './views/splash.js';
import { subscribeSessionEvents } from './views/tabs/session_events.js';
import { createTabsView } from './views/tabs/tabs.js';
import { createTooltipsView } from './views/tooltips.js';
import { createWorkspacePanel } from './views/workspace/workspace_panel.js';

const ONBOARDED_KEY = 'quillmox.onboarded';
const COACH_DELAY_MS = 400;

function wireTitleBar() {
  document.getElementById('btn-theme').addEventListener('click', toggleTheme);
  document.getElementById('btn-help').addEventListener('click', () => openOverlay('ov-help'));
  document
    .getElementById('btn-open-clear')
    .addEventListener('click', () => openOverlay('ov-clear'));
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
    askText: (title, message) => askText({ title, message }),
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
    confirm: (message) =>
      confirm({ title: title(), message, okLabel: translate('close'), danger: true }),
    notice: (message) =>
      confirm({ title: title(), message, okLabel: translate('confirm_ok'), hideCancel: true }),
    onRequestClose: () => page.workspacePanel?.close(),
  };
}

// The stage's size drives the fits of the shown terminals, then the status bar's size.
function watchStage(tabs) {
  new ResizeObserver(() => {
    fitVisibleTabs();
    tabs.renderStatusBar();
  }).observe(document.getElementById('terminals'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') redrawAllTerminals();
  });
}

// Every view, made once, in the order the page was always wired in: each finds its elements,
// attaches its handlers and provides its actions as it is made.
function makeViews() {
  wireOverlays();
  const tooltips = createTooltipsView();
  wireTitleBar();
  const tabs = createTabsView();
  wireContextMenus();
  watchStage(tabs);
  const made = {
    tooltips,
    tabs,
    about: createAboutView(),
    diagnostics: createDiagnosticsView(),
    guide: createGuideView(),
    newSession: createNewSessionView(),
    landing: createLandingView(),
    pairing: createPairingView(),
    settings: createSettingsView(),
  };
  const configBanner = createConfigBanner();
  setLanguageStep('configBanner', configBanner.render);
  setLanguageStep('tabs', tabs.updateAllTabs);
  setLanguageStep('statusBar', tabs.renderStatusBar);
  made.shortcuts = createShortcutsView();
  setLanguageStep('workspacePanel', () => page.workspacePanel?.retranslate());
  setLanguageStep('settings', made.settings.retranslate);
  made.splash = createSplashView();
  return made;
}

function storedOnboarded() {
  try {
    return Boolean(localStorage.getItem(ONBOARDED_KEY));
  } catch {
    return false;
  }
}

// The views, for the test entry's hooks; filled as the page starts.
export const views = {};

async function startPage() {
  try {
    if (navigator.userAgent.includes('Windows')) document.body.classList.add('plat-win');
    applyPageTexts();
    applyTheme();
    setPanels({
      workspacePanel: createWorkspacePanel(workspacePanelOptions()),
      projectTerminals: createProjectTerminals(projectTerminalOptions()),
    });
    Object.assign(views, makeViews());
    showVersion();
    await subscribeSessionEvents(views.tabs);
    views.tabs.updateLanding();
    views.tabs.renderStatusBar();
    views.about.checkUpdateAtStart();
    views.landing.refreshAndroidDownload();
    if (storedOnboarded()) setTimeout(views.guide.maybeStartCoach, COACH_DELAY_MS);
    else views.guide.openGuide();
  } catch (error) {
    console.error('page start-up failed:', error);
  } finally {
    await (views.splash ?? createSplashView()).hideBootSplash();
  }
}

startPage();
