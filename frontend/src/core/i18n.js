// The page's texts in Chinese ("zh", the default) and English ("en"), the lookup with numbered
// placeholders, the text markers of the page and the language switch. Every text the page shows
// comes from here by key; no text is cached, so whatever renders asks `translate` again.
import { PUBLIC_RELAY_URL, SITE_HOST } from './page_settings.js';

export const LANGUAGE_KEY = 'quillmox.lang';
export const DEFAULT_LANGUAGE = 'zh';

// key: [Chinese, English]. Plain text, one line, the same placeholders in both.
const ROWS = {
  nav_new: ['＋ 新建', '＋ New'],
  nav_settings: ['⚙ 设置', '⚙ Settings'],
  nav_help: ['帮助', 'Help'],
  nav_about: ['关于', 'About'],
  nav_split: ['分屏', 'Split'],
  nav_split_title: ['分屏 (Ctrl+\\)', 'Split view (Ctrl+\\)'],
  theme_toggle_title: ['切换浅色/深色', 'Toggle light/dark'],
  newtab_title: ['新建会话 (Ctrl+T)', 'New session (Ctrl+T)'],
  tab_scroll_left: ['向左滚动标签', 'Scroll tabs left'],
  tab_scroll_right: ['向右滚动标签', 'Scroll tabs right'],
  tab_limit_reached: [
    '最多同时打开 {0} 个标签，请先关闭一个标签后再新建。',
    'You can open up to {0} tabs at once. Close a tab before creating another.',
  ],
  ready: ['就绪', 'Ready'],
  st_exited: ['已退出', 'exited'],
  st_wait: ['等待配对', 'waiting'],
  st_syncing: ['同步中', 'syncing'],
  st_paired: ['已配对', 'paired'],
  local_mode: ['本地模式', 'Local mode'],
  view_qr: ['查看配对二维码', 'View pairing QR'],
  paired_devices: ['已配对', 'Paired'],
  split_on: ['分屏', 'Split'],
  reopen: ['重新打开会话', 'Reopen session'],
  mode_remote_on: ['远程/App开', 'Remote/App on'],
  mode_local_off: ['本地/App关', 'Local/App off'],
  mode_toggle_hint: ['按 Ctrl+G 切换', 'Ctrl+G to toggle'],
  proc_exited: ['[进程已退出，退出码 {0}]', '[process exited, code {0}]'],
  launch_failed: ['无法启动会话: {0}', 'Failed to start session: {0}'],
  relay_err_line: ['Relay 错误（{0}，{1}）', 'Relay error ({0}, {1})'],
  relay_err_retryable: ['可重试', 'retryable'],
  relay_err_fatal: ['不可重试', 'not retryable'],
  term_tool_files: ['文件', 'Files'],
  term_tool_git: ['Git', 'Git'],
  term_tool_shell: ['项目终端', 'Project terminal'],
  close_confirm: [
    '该会话仍在运行，确定要关闭吗？',
    'This session is still running. Close it anyway?',
  ],
  close_confirm_title: ['关闭会话', 'Close session'],
  ctx_copy_link: ['复制配对链接', 'Copy pairing link'],
  ctx_copy_qr: ['复制二维码', 'Copy QR code'],
  ctx_close_tab: ['关闭标签', 'Close tab'],
  ctx_qr_local: ['本地会话无配对二维码', 'Local sessions have no pairing QR'],
  ctx_copy: ['复制', 'Copy'],
  ctx_paste: ['粘贴', 'Paste'],
  ctx_selectall: ['全选', 'Select all'],
  ctx_clear: ['清屏', 'Clear'],
  ctx_split: ['切换分屏', 'Toggle split'],
  proj_fill_path: ['填入路径', 'Fill path'],
  empty_new_btn: ['＋ 新建会话', '＋ New session'],
  recent_label: ['最近会话', 'Recent sessions'],
  recent_none: ['暂无最近会话', 'No recent sessions yet'],
  lp_hero_title: [
    '用手机驱动你本地的 AI 编程助手',
    'Drive your local AI coding agent from your phone',
  ],
  lp_hero_sub: [
    '在手机上远程控制本地电脑上的 Claude Code、Codex、OpenCode 和 Shell。运行耗时的 "/goal" 任务、批准操作、查看结果、随手记录想法——无需守在电脑前。',
    'Remotely control Claude Code, Codex, OpenCode and Shell on your local computer from your phone. Run long "/goal" tasks, approve actions, review results and capture ideas — no need to wait at your desk.',
  ],
  lp_dl_ios: ['iOS App Store', 'iOS App Store'],
  lp_dl_android: ['Android APK', 'Android APK'],
  lp_ft_title: ['把碎片时间变成真正的进展', 'Turn spare minutes into real progress'],
  lp_ft_sub: [
    'QuillMox 不是云端 IDE，而是你本地编程助手的遥控器。',
    "QuillMox isn't a cloud IDE — it's a remote control for your local coding agent.",
  ],
  lp_ft1_title: ['喝咖啡时、地铁上、排队中', 'Over coffee, on the subway, in line'],
  lp_ft1_desc: [
    'Agent 在电脑上持续运行；离开工位时，用 QuillMox 手机 App 随时查看进度、回复它的提问。',
    'Your agent keeps running on your computer. Away from your desk, check its progress and answer it from the QuillMox mobile app.',
  ],
  lp_ft2_title: ['新想法即刻记录', 'Capture new ideas instantly'],
  lp_ft2_desc: [
    '离开工位时冒出的新想法，用 QuillMox 手机 App 直接发给 Agent，回来时结果已经等你审阅。',
    "Ideas that come up away from your desk go straight to your agent from the QuillMox mobile app, ready for review when you're back.",
  ],
  lp_ft3_title: ['准备好在沙发上写代码了吗？', 'Ready to code from the couch?'],
  lp_ft3_desc: [
    'Relay 可自建，支持主流编程 Agent，几分钟完成配对，无需订阅、无需注册。配合 QuillMox 手机 App 使用。',
    'Self-host the relay, use the major coding agents and pair in minutes — no subscription, no sign-up. Works with the QuillMox mobile app.',
  ],
  lp_foot_site: [SITE_HOST, SITE_HOST],
  lp_foot_repo: ['源码', 'Source'],
  lp_foot_author: ['QuillMox contributors', 'QuillMox contributors'],
  lp_foot_star: ['★ Star', '★ Star'],
  lp_foot_star_title: [
    '去代码托管网站为 QuillMox 的源码仓库点个 Star',
    'Give the QuillMox source repository a star on its hosting site',
  ],
  ns_title: ['新建会话', 'New session'],
  ns_tool: ['工具', 'Tool'],
  ns_tool_check: ['检测工具', 'Check tools'],
  ns_tool_not_installed: [
    '本机未检测到该工具，请先安装（可在设置 · 工具检测查看安装教程）。',
    'Not detected on this machine — install it first (see Settings · Tool check for the install guide).',
  ],
  ns_project: ['项目目录', 'Project directory'],
  ns_browse: ['浏览…', 'Browse…'],
  ns_relay: ['Relay（必填）', 'Relay (required)'],
  ns_relay_hint: [
    '必填：生成配对二维码，手机扫码后即可实时镜像、双向输入（复用 quillmox 的端到端加密会话）。',
    "Required: a pairing QR is generated; scan it from your phone to mirror live and type both ways (reuses quillmox's end-to-end encrypted session).",
  ],
  ns_relay_required: ['请填写 Relay 地址', 'Please enter a Relay URL'],
  ns_project_required: ['请选择或输入项目目录', 'Please select or enter a project directory'],
  ph_proj: ['或输入路径…', 'or type a path…'],
  launch: ['启动 ▶', 'Launch ▶'],
  favorite: ['收藏', 'Favorite'],
  unfavorite: ['取消收藏', 'Unfavorite'],
  proj_list_empty: [
    '暂无项目目录，点击「浏览…」或手动输入路径添加',
    'No project directories yet — click Browse… or type a path to add one',
  ],
  proj_remove_title: ['移除项目目录', 'Remove project'],
  proj_remove_confirm: ['确定要从列表中移除 {0} 吗？', 'Remove {0} from the list?'],
  pair_title: ['扫码连接手机', 'Scan to connect phone'],
  copy: ['复制', 'Copy'],
  pair_hint: [
    '注意：配对二维码含敏感配对材料，请勿外发。',
    'Note: the pairing QR contains sensitive material — do not share it.',
  ],
  pair_waiting: ['等待手机扫码…', 'Waiting for phone to scan…'],
  pair_success: ['配对成功', 'Paired'],
  pair_success_countdown: ['{0} 秒后自动关闭', 'Closing in {0}s…'],
  relay_connecting_title: ['正在连接 relay 服务器', 'Connecting to relay server'],
  relay_connecting_log: ['正在连接 relay url…', 'Connecting to relay url…'],
  relay_failed_title: ['连接失败', 'Connection failed'],
  relay_failed_log: [
    '连接地址（{0}）失败，请检查网络连接或 relay 地址是否正确。',
    "Couldn't connect to {0}. Check your network or the relay URL.",
  ],
  relay_failed_tool: [
    '工具启动失败，请确认所选工具已正确安装。',
    "Couldn't start the tool. Make sure the selected tool is installed.",
  ],
  relay_incompatible_title: ['Relay 版本不兼容', 'Incompatible relay version'],
  relay_upgrade_gui: [
    '当前 Relay 需要更高版本的 QuillMox GUI，请先在“关于”页面升级 GUI。',
    'This relay requires a newer QuillMox GUI. Update it from About, then retry.',
  ],
  relay_upgrade_server: [
    '当前 Relay server 版本过旧，请升级 quillmox-relay 后重试。',
    'This relay server is too old. Update quillmox-relay, then retry.',
  ],
  relay_version_detail: [
    'Server {0}，最低 GUI {1}，最低 CLI {2}',
    'Server {0}, minimum GUI {1}, minimum CLI {2}',
  ],
  relay_retry: ['重试', 'Retry'],
  set_title: ['⚙ 设置', '⚙ Settings'],
  set_tab_general: ['通用', 'General'],
  set_tab_appearance: ['外观', 'Appearance'],
  set_tab_tools: ['工具', 'Tools'],
  set_tab_detect: ['工具检测', 'Tool check'],
  set_tab_data: ['隐私与数据', 'Privacy & data'],
  set_general: ['通用', 'General'],
  set_default_tool: ['默认工具', 'Default tool'],
  set_default_relay: ['默认 Relay', 'Default relay'],
  set_default_relay_hint: [
    `新会话会预填此地址。默认使用公共 Relay（${PUBLIC_RELAY_URL}），开箱即用，但高峰时段可能拥堵；自建 Relay 连接更稳定。`,
    `New sessions are pre-filled with this address. The default is the public relay (${PUBLIC_RELAY_URL}), which works out of the box but can be congested at peak hours; a self-hosted relay gives a steadier connection.`,
  ],
  set_return: ['会话结束后返回启动页', 'Return to launcher when a session ends'],
  set_appearance: ['外观', 'Appearance'],
  set_fontsize: ['字号', 'Font size'],
  set_language: ['语言', 'Language'],
  set_theme: ['主题', 'Theme'],
  theme_dark: ['深色', 'Dark'],
  theme_light: ['浅色', 'Light'],
  tip_default_tool: [
    '新建会话时预先选中的工具（如 Codex、Claude Code）。',
    'The tool pre-selected when you start a new session (e.g. Codex, Claude Code).',
  ],
  tip_default_relay: [
    '新建会话时预填的 Relay 地址；手机与电脑通过它中转加密流量。',
    'The relay URL pre-filled for new sessions; your phone and computer relay encrypted traffic through it.',
  ],
  tip_return: [
    '开启后，会话结束时回到启动页，方便快速开始下一个会话。',
    'When on, you return to the launcher after a session ends, so you can quickly start the next one.',
  ],
  tip_autostart: [
    '开启后，QuillMox 会在开机时自动启动。',
    'When on, QuillMox launches automatically at startup.',
  ],
  tip_tray: [
    '开启后，关闭窗口不退出程序，而是缩到系统托盘后台运行，会话保持连接。',
    'When on, closing the window keeps the app running in the system tray with sessions connected, instead of quitting.',
  ],
  tip_language: ['界面显示语言。', 'Interface display language.'],
  tip_theme: ['界面配色：深色或浅色。', 'Interface color scheme: dark or light.'],
  tip_fontsize: ['终端文字大小。', 'Terminal text size.'],
  set_custom_tools: ['自定义工具', 'Custom tools'],
  set_add: ['＋ 添加', '＋ Add'],
  set_tools_hint: [
    '自定义工具保存到 config.json，与 CLI 共用；增删立即生效。',
    'Custom tools are saved to config.json, shared with the CLI; changes apply immediately.',
  ],
  set_favorites: ['收藏的项目', 'Favorite projects'],
  ph_tool_name: ['名称（如 gemini）', 'name (e.g. gemini)'],
  ph_tool_cmd: ['命令（如 gemini）', 'command (e.g. gemini)'],
  ph_tool_args: ['参数（空格分隔，可选）', 'args (space-separated, optional)'],
  no_custom_tools: ['暂无自定义工具', 'No custom tools yet'],
  no_favorites: ['暂无收藏的项目', 'No favorite projects yet'],
  fav_remove_title: ['删除收藏项目', 'Remove favorite'],
  fav_remove_confirm: ['确定要从收藏中删除 {0} 吗？', 'Remove {0} from favorites?'],
  tool_need_name_cmd: [
    '工具需要填写名称（小写字母/数字）和命令。',
    'A tool needs a name (lowercase letters/digits) and a command.',
  ],
  tool_bad_name: [
    '名称必须以小写字母或数字开头，仅含 a-z 0-9 . _ -。',
    'Name must start with a lowercase letter or digit and contain only a-z 0-9 . _ -.',
  ],
  tool_exists: ['已存在名为 {0} 的工具。', 'A tool named {0} already exists.'],
  set_system: ['系统', 'System'],
  set_autostart: ['开机自动启动', 'Launch at login'],
  set_tray: ['关闭窗口时最小化到托盘', 'Minimize to tray on window close'],
  set_system_hint: [
    '最小化到托盘后，程序在后台继续运行，会话保持连接；可从托盘图标重新打开或退出。',
    'When minimized to tray, the app keeps running in the background and sessions stay connected; reopen or quit from the tray icon.',
  ],
  set_privacy: ['隐私与数据', 'Privacy & data'],
  set_devices_hint: [
    '查看并撤销已保存的配对凭证（撤销后需重新扫码）',
    'Review and revoke stored pairing credentials (revoking requires re-scanning)',
  ],
  set_devices_open: ['管理设备', 'Manage devices'],
  set_clear_hint: [
    '清除本机保存的配对凭证、最近会话和日志',
    'Clear stored pairing credentials, recent sessions and logs on this machine',
  ],
  set_clear_open: ['清除敏感数据…', 'Clear sensitive data…'],
  set_diag_hint: [
    '查看运行信息、会话日志并导出诊断包',
    'View runtime info, session logs and export a diagnostics bundle',
  ],
  set_diag_open: ['诊断', 'Diagnostics'],
  set_detect_title: ['检测编程工具', 'Detect coding tools'],
  set_detect_hint: [
    '检查所选编程工具是否已安装在本机。安装新工具（如 OpenCode）后，点击「重新检测」再次确认。',
    'Check whether the selected coding tools are installed on this machine. After installing a new tool (e.g. OpenCode), click "Re-detect" to verify again.',
  ],
  set_redetect: ['重新检测', 'Re-detect'],
  set_about: ['关于', 'About'],
  set_about_hint: ['版本信息、安全说明和检查更新', 'Version info, security notes and update check'],
  set_about_open: ['打开关于', 'Open About'],
  diag_title: ['诊断', 'Diagnostics'],
  diag_engine: ['Relay 引擎', 'Relay engine'],
  diag_version: ['quillmox-cli 版本', 'quillmox-cli version'],
  diag_exe: ['GUI 可执行文件', 'GUI executable'],
  diag_config: ['配置文件', 'Config file'],
  diag_recent: ['最近会话文件', 'Recent-sessions file'],
  diag_log_label: ['当前会话日志（cli.log）', 'Current session log (cli.log)'],
  diag_no_log: [
    '当前会话不是 relay 模式，无日志。',
    'Current session is not in relay mode; no log.',
  ],
  diag_log_empty: ['（日志为空或尚未生成）', '(log is empty or not created yet)'],
  diag_link_not_logged: [
    '（链接不写入日志，请在配对窗口查看）',
    '(the link is never written to the log; see the pairing view)',
  ],
  diag_export: ['导出诊断包…', 'Export diagnostics…'],
  diag_export_hint: [
    '诊断包会收集环境信息、崩溃日志和当前会话日志，并在保存为文本文件前脱敏（主目录、配对材料、密钥和 IP）。',
    'The diagnostics bundle collects environment info, the crash log and the current session log, then redacts sensitive data (home directory, pairing material, keys and IPs) before saving it as a text file.',
  ],
  diag_exporting: ['正在生成…', 'Generating…'],
  diag_export_done: ['已保存诊断包', 'Diagnostics saved'],
  diag_export_failed: ['导出失败', 'Export failed'],
  dev_title: ['已配对设备', 'Paired devices'],
  dev_hint: [
    '这些是按项目保存在本机的配对凭证，用于无需重新扫码即可恢复会话。撤销后，该项目需重新扫码配对。',
    'These are pairing credentials stored on this machine per project, used to resume sessions without re-scanning. Revoking one requires re-scanning the QR for that project.',
  ],
  dev_empty: [
    '暂无已保存的配对凭证。启动一次 relay 会话并扫码后会出现在这里。',
    'No stored pairing credentials yet. They appear here after you start a relay session and scan the QR.',
  ],
  dev_paired: ['配对于 {0}', 'Paired {0}'],
  dev_expired: ['配对已过期，下次需重新扫码', 'Pairing expired — re-scan required next time'],
  dev_used: ['使用 {0} 次', 'used {0}x'],
  dev_revoke: ['撤销', 'Revoke'],
  dev_revoking: ['撤销中…', 'Revoking…'],
  dev_revoke_confirm: [
    '撤销该项目的配对凭证？下次需重新扫码配对。',
    'Revoke the stored pairing for this project? The next session must re-scan the QR.',
  ],
  clr_title: ['清除敏感数据', 'Clear sensitive data'],
  clr_hint: [
    '勾选要清除的内容。此操作不可恢复；正在运行的会话不受影响，但下次需重新配对。',
    "Select what to clear. This cannot be undone; running sessions are unaffected, but you'll need to pair again next time.",
  ],
  clr_pairings: ['已保存的配对凭证（所有项目）', 'Stored pairing credentials (all projects)'],
  clr_recents: ['最近会话列表', 'Recent sessions list'],
  clr_logs: ['会话日志（各项目的 cli.log）', 'Session logs (per-project cli.log)'],
  clr_crash: ['崩溃日志', 'Crash log'],
  clr_confirm: ['清除', 'Clear'],
  clr_clearing: ['清除中…', 'Clearing…'],
  clr_none: ['请至少选择一项', 'Please select at least one item'],
  clr_done: [
    '已清除：配对 {0} 项·日志 {1} 个·记录 {2} 条·崩溃日志 {3}',
    'Cleared: {0} pairings · {1} logs · {2} records · crash log {3}',
  ],
  clr_yes: ['是', 'yes'],
  clr_no: ['否', 'no'],
  clr_failed: ['清除失败：{0}', 'Clearing failed: {0}'],
  about_title: ['关于 QuillMox', 'About QuillMox'],
  about_tagline: ['远程 AI 编程助手控制器', 'Remote AI coding agent controller'],
  about_version: ['版本', 'Version'],
  about_desc: [
    '在手机上控制本地电脑上的 Claude Code、Codex、OpenCode 和 Shell。运行耗时的 "/goal" 任务、批准操作、查看结果、随手记录想法——无需守在电脑前。',
    'Control Claude Code, Codex, OpenCode and Shell on your local computer from your phone. Run long "/goal" tasks, approve actions, review results and capture ideas — no need to wait at your desk.',
  ],
  about_security: ['安全与加密', 'Security & encryption'],
  about_sec_e2ee: [
    '端到端加密：X25519 密钥协商；输入和终端输出全程加密，只有你的设备能够解密。',
    'End-to-end encryption: X25519 key agreement; input and terminal output are encrypted the whole way — only your devices can decrypt.',
  ],
  about_sec_relay: [
    'Relay 只做转发：它中转加密数据，从不解密或存储任何会话内容。',
    'Relay only forwards: it relays encrypted data and never decrypts or stores any session content.',
  ],
  about_sec_local: [
    '本地执行：命令在你自己的电脑上运行（本地 PTY）；代码和凭证不会离开你的电脑。',
    'Local execution: commands run on your own machine (local PTY); code and credentials never leave your computer.',
  ],
  about_sec_pair: [
    '扫码配对：一次性配对材料，支持多会话恢复；请勿外传配对二维码。',
    'Scan to pair: one-time pairing material with multi-session recovery; never share the pairing QR.',
  ],
  about_check_update: ['检查更新', 'Check for updates'],
  about_install_update: ['下载并安装', 'Download & install'],
  about_checking: ['正在检查更新…', 'Checking for updates…'],
  about_uptodate: ['已是最新版本', "You're on the latest version"],
  about_update_found: ['发现新版本 {0}', 'New version {0} available'],
  about_downloading: ['正在下载…（{0}%）', 'Downloading… ({0}%)'],
  about_installing: ['正在安装…', 'Installing…'],
  about_restart: ['即将重启以完成更新…', 'Restarting to finish the update…'],
  about_update_failed: ['检查更新失败，请稍后再试', 'Update check failed, please try again later'],
  about_site: ['官网', 'Website'],
  about_privacy: ['隐私政策', 'Privacy Policy'],
  about_terms: ['服务条款', 'Terms of Service'],
  about_disclaimer: ['免责声明', 'Disclaimer'],
  about_licenses: ['开源许可', 'Open-source licenses'],
  update_banner: [
    '有新版本 {0} 可用 · 点击查看并安装',
    'Version {0} is available · click to view & install',
  ],
  help_title: ['帮助与支持', 'Help & support'],
  help_guide: ['重新查看配对引导', 'Replay the pairing guide'],
  help_shortcuts: ['键盘快捷键', 'Keyboard shortcuts'],
  help_licenses: ['开源许可', 'Open-source licenses'],
  help_docs: ['使用文档', 'Documentation'],
  help_feedback: ['反馈与支持', 'Feedback & support'],
  help_detect: ['检测编程工具', 'Detect coding tools'],
  help_about: ['关于 QuillMox', 'About QuillMox'],
  lic_title: ['开源许可', 'Open-source licenses'],
  lic_hint: [
    'QuillMox 桌面版使用了下列开源软件构建。感谢各项目的作者与贡献者。每个组件均按其自身的许可证分发。',
    'QuillMox Desktop is built with the open-source software listed below. We are grateful to the authors and contributors of each project. Every component is distributed under its own license.',
  ],
  sc_title: ['键盘快捷键', 'Keyboard shortcuts'],
  sc_new: ['新建会话', 'New session'],
  sc_close: ['关闭当前标签', 'Close current tab'],
  sc_switch: ['切换到第 N 个标签', 'Switch to the Nth tab'],
  sc_split: ['切换分屏视图', 'Toggle split view'],
  sc_settings: ['打开设置', 'Open settings'],
  sc_shortcuts: ['显示快捷键列表', 'Show this shortcut list'],
  sc_mode: ['切换 Remote/App 工作模式', 'Toggle Remote/App work mode'],
  sc_esc: ['关闭弹框 / 菜单', 'Close dialog / menu'],
  ob_welcome_title: ['欢迎使用 QuillMox', 'Welcome to QuillMox'],
  ob_welcome_desc: [
    '在手机上安全驱动电脑上的 Claude Code、Codex、OpenCode 和 Shell——排查问题、运行测试、批准操作，无需守在电脑前。',
    'Securely drive Claude Code, Codex, OpenCode and your shell on your computer from your phone — chase bugs, run tests and approve actions without staying at your desk.',
  ],
  ob_point_e2ee: [
    '端到端加密；Relay 只转发、从不解密——代码和凭证始终留在你的电脑上。',
    'End-to-end encrypted; the relay only forwards, never decrypts — code and credentials stay on your machine.',
  ],
  ob_point_fast: [
    '扫码即连——大约 3 步、几分钟即可开始第一个会话。',
    'Scan to connect — about 3 steps and a few minutes to your first session.',
  ],
  ob_pair_title: ['3 步连接你的手机', 'Connect your phone in 3 steps'],
  ob_pair_1: [
    '在手机上安装 QuillMox App（iOS / Android）。',
    'Install the QuillMox app on your phone (iOS / Android).',
  ],
  ob_pair_2: [
    '在电脑上打开「新建会话」，选择工具和项目，并填写 Relay 地址。',
    'On your computer, open New session, pick a tool and project, and enter a relay URL.',
  ],
  ob_pair_3: [
    '用手机扫描配对二维码，即可实时镜像、双向输入。',
    'Scan the pairing QR with your phone to mirror live and type both ways.',
  ],
  ob_get_app: ['下载手机 App', 'Download the mobile app'],
  ob_setup_title: ['快速设置', 'Quick setup'],
  ob_setup_relay: ['默认 Relay 地址（必填）', 'Default relay URL (required)'],
  ob_setup_relay_hint: [
    `已预填公共 Relay（${PUBLIC_RELAY_URL}），开箱即用，但高峰时段可能拥堵；可以自建 Relay，之后也可在设置中修改地址。`,
    `Pre-filled with the public relay (${PUBLIC_RELAY_URL}), which works out of the box but can be congested at peak hours. You can self-host a relay and change the address later in Settings.`,
  ],
  ob_relay_selfhost: ['想自建 Relay？查看教程 →', 'Want to self-host a relay? See the guide →'],
  ob_relay_required: ['请填写 Relay 地址后再继续。', 'Please enter a relay URL before continuing.'],
  ob_setup_done: [
    '点击「下一步」检测本机可用的 AI 编程工具。',
    'Click Next to detect the AI coding tools available on this machine.',
  ],
  ob_tools_title: ['检测本地工具', 'Detect local tools'],
  ob_tools_desc: [
    'QuillMox 通过手机驱动这些本地工具。已安装的可直接使用；其余的请点击“安装教程”，安装好后再回来。',
    "QuillMox drives these local tools from your phone. Installed ones are ready to use; for the rest, tap “Install guide” and come back once they're set up.",
  ],
  ob_tools_foot: [
    '没有全部安装？可以先从 Shell 开始，随时再添加其他工具。点击「开始使用」创建你的第一个会话。',
    "Don't have them all? Start with Shell and add others anytime. Click Get started to create your first session.",
  ],
  ob_tool_installed: ['已安装', 'Installed'],
  ob_tool_missing: ['未检测到', 'Not found'],
  ob_tool_guide: ['安装教程 →', 'Install guide →'],
  ob_tools_loading: ['正在检测…', 'Detecting…'],
  ob_skip: ['跳过', 'Skip'],
  ob_back: ['上一步', 'Back'],
  ob_next: ['下一步', 'Next'],
  ob_start: ['开始使用', 'Get started'],
  coach_new_title: ['从这里开始', 'Start here'],
  coach_new_body: [
    '点击“＋ 新建会话”，选择工具和项目，然后连接你的手机。',
    'Click “＋ New session”, pick a tool and project, and connect your phone.',
  ],
  coach_mode_title: ['切换工作模式', 'Switch work mode'],
  coach_mode_body: [
    '会话连接后，按 Ctrl+G 可在 Remote / App 两种工作模式间切换。',
    'Once a session connects, press Ctrl+G to toggle between Remote / App work modes.',
  ],
  coach_next: ['下一步', 'Next'],
  coach_done: ['知道了', 'Got it'],
  workspace_git: ['Git 更改', 'Git changes'],
  workspace_history: ['Git 历史', 'Git history'],
  workspace_preview: ['预览', 'Preview'],
  workspace_markdown_preview: ['预览', 'Preview'],
  workspace_markdown_source: ['源码', 'Source'],
  workspace_markdown_too_large: ['文档过大，仅提供源码视图', 'Document is too large to render'],
  workspace_refresh: ['刷新工作区', 'Refresh workspace'],
  workspace_refreshing: ['正在刷新工作区…', 'Refreshing workspace…'],
  workspace_refresh_complete: ['工作区刷新完成', 'Workspace refresh complete'],
  workspace_refresh_failed: ['工作区刷新失败', 'Workspace refresh failed'],
  workspace_resize_preview: ['调整预览高度', 'Resize preview height'],
  workspace_loading: ['正在加载…', 'Loading…'],
  workspace_empty_dir: ['目录为空', 'This directory is empty'],
  workspace_load_more: ['继续滚动加载…', 'Scroll to load more…'],
  workspace_directory_capped: [
    '该目录超过 1000 项，仅显示前 1000 项',
    'This directory has over 1,000 entries; showing the first 1,000',
  ],
  workspace_load_failed: ['加载失败：{0}', 'Failed to load: {0}'],
  workspace_binary: ['二进制文件无法预览', 'Binary files cannot be previewed'],
  workspace_too_large: ['文件过大，无法预览（{0}）', 'File is too large to preview ({0})'],
  workspace_archive_empty: ['压缩包中没有可列出的条目', 'This archive has no entries to list'],
  workspace_staged: ['已暂存', 'Staged'],
  workspace_unstaged: ['未暂存', 'Unstaged'],
  workspace_no_changes: ['工作区没有 Git 更改', 'No Git changes in the workspace'],
  workspace_not_repo: ['当前项目不是 Git 仓库', 'The current project is not a Git repository'],
  workspace_git_not_installed: [
    '未检测到 Git，请先安装 Git 后再使用工作区 Git 功能。',
    'Git was not detected. Install Git before using workspace Git features.',
  ],
  workspace_untracked_preview: ['未跟踪文件内容', 'Untracked file contents'],
  workspace_diff_empty: ['该文件没有可显示的差异', 'No diff is available for this file'],
  workspace_history_empty: ['当前项目还没有提交历史', 'This project has no commit history yet'],
  workspace_commit_diff: ['提交 {0}', 'Commit {0}'],
  workspace_branch: ['当前分支', 'Current branch'],
  workspace_new_branch: ['新建分支', 'New branch'],
  workspace_stage: ['暂存', 'Stage'],
  workspace_unstage: ['取消暂存', 'Unstage'],
  workspace_discard: ['放弃更改', 'Discard'],
  workspace_stage_all: ['全部暂存', 'Stage all'],
  workspace_unstage_all: ['全部取消暂存', 'Unstage all'],
  workspace_discard_confirm: [
    '确定放弃 {0} 的本地更改吗？此操作无法撤销。',
    'Discard local changes in {0}? This cannot be undone.',
  ],
  workspace_commit_placeholder: ['提交说明…', 'Commit message…'],
  workspace_amend: ['修改上一次提交', 'Amend previous commit'],
  workspace_commit: ['提交', 'Commit'],
  workspace_commit_push: ['提交并推送', 'Commit & Push'],
  workspace_commit_success: ['提交成功', 'Commit succeeded'],
  workspace_history_search: ['搜索提交…', 'Search commits…'],
  workspace_history_author: ['作者', 'Author'],
  workspace_all_refs: ['所有分支', 'All branches'],
  workspace_filter: ['筛选', 'Filter'],
  workspace_create_branch_prompt: ['请输入新分支名称', 'Enter the new branch name'],
  workspace_create_tag_prompt: ['请输入标签名称', 'Enter the tag name'],
  workspace_hunk_stage: ['暂存代码块 {0}', 'Stage hunk {0}'],
  workspace_hunk_unstage: ['取消代码块 {0}', 'Unstage hunk {0}'],
  workspace_selected_lines: ['处理选中行 {0}', 'Apply selected lines {0}'],
  workspace_copy_hash: ['复制提交哈希', 'Copy commit hash'],
  workspace_cherry_pick: ['Cherry-pick', 'Cherry-pick'],
  workspace_revert: ['还原提交', 'Revert'],
  workspace_reset_soft: ['Reset --soft', 'Reset --soft'],
  workspace_reset_mixed: ['Reset --mixed', 'Reset --mixed'],
  workspace_reset_hard: ['Reset --hard', 'Reset --hard'],
  workspace_danger_confirm: [
    '确定执行 {0} 吗？请确认当前工作区状态。',
    'Run {0}? Check the current workspace state first.',
  ],
  workspace_operation_running: ['正在执行 {0}…', 'Running {0}…'],
  workspace_remote_running: ['正在执行 {0}', 'Running {0}'],
  workspace_remote_connecting: [
    'Git 命令已启动，正在连接远端并传输数据…',
    'Git started and is connecting to the remote and transferring data…',
  ],
  workspace_remote_commits: ['预计处理 {0} 个提交', 'Expected to process {0} commits'],
  workspace_remote_success: ['{0} 已完成', '{0} completed'],
  workspace_remote_error: ['{0} 执行失败', '{0} failed'],
  workspace_remote_no_output: [
    'Git 操作成功完成，远端没有返回其他信息。',
    'Git completed successfully without additional remote output.',
  ],
  embedded_shell_add: ['新建本地终端', 'New local terminal'],
  embedded_shell_limit: [
    '每个配对会话最多打开 5 个终端',
    'Each paired session can open at most 5 terminals',
  ],
  embedded_shell_shared_badge: ['APP', 'APP'],
  embedded_shell_local_badge: ['本地', 'Local'],
  embedded_shell_exited: ['终端已退出，退出码：{0}', 'Terminal exited with code {0}'],
  embedded_shell_closed_in_app: [
    '该共享终端已在 APP 端关闭',
    'The shared terminal was closed in the APP.',
  ],
  embedded_shell_close_confirm: [
    '确定关闭共享终端“{0}”吗？其中正在运行的命令将被终止。',
    'Close shared terminal "{0}"? Any command running in it will be terminated.',
  ],
  embedded_shell_close_local_confirm: [
    '确定关闭本地终端“{0}”吗？其中正在运行的命令将被终止。',
    'Close local terminal "{0}"? Any command running in it will be terminated.',
  ],
  embedded_shell_bridge_unavailable: [
    '共享终端桥尚未就绪，请稍后重试。',
    'The shared terminal bridge is not ready. Try again shortly.',
  ],
  confirm_ok: ['确定', 'OK'],
  cancel: ['取消', 'Cancel'],
  close: ['关闭', 'Close'],
  delete: ['删除', 'Delete'],
  quit_confirm: [
    '仍有正在运行的会话，确定要退出 QuillMox 吗？',
    'There are still running sessions. Quit QuillMox?',
  ],
  quit_confirm_title: ['退出 QuillMox', 'Quit QuillMox'],
  quit_ok: ['退出', 'Quit'],
  config_unreadable: [
    '无法读取配置：{0}。下次保存设置时，原文件会另存一份。',
    'The configuration could not be read: {0}. The next settings change keeps the old file beside the new one.',
  ],
  config_kept: [
    '无法读取的配置已另存为 {0}，新的设置已保存。',
    'The configuration that could not be read was kept as {0}; the new settings are saved.',
  ],
};

export const TEXTS = Object.freeze({
  zh: Object.freeze(Object.fromEntries(Object.entries(ROWS).map(([key, [zh]]) => [key, zh]))),
  en: Object.freeze(Object.fromEntries(Object.entries(ROWS).map(([key, [, en]]) => [key, en]))),
});

function readStoredLanguage() {
  try {
    return globalThis.localStorage?.getItem(LANGUAGE_KEY) || DEFAULT_LANGUAGE;
  } catch {
    return DEFAULT_LANGUAGE;
  }
}

let currentLanguage = readStoredLanguage();

export function getCurrentLanguage() {
  return currentLanguage;
}

// The current language's text (else Chinese, else the key), then "{0}", "{1}", … replaced in turn
// over the whole text. split/join keeps "$&", "$1" and backslashes in arguments literal.
export function translate(key, ...args) {
  const table = TEXTS[currentLanguage] ?? TEXTS.zh;
  let text = table[key] ?? TEXTS.zh[key] ?? key;
  args.forEach((arg, index) => {
    text = text.split(`{${index}}`).join(String(arg));
  });
  return text;
}

// Every text of the table, in either language, as a pattern whose placeholders take any text:
// [key, pattern, number of placeholders]. Exact texts come first.
let shownTextPatterns = null;

function textPatterns() {
  if (shownTextPatterns) return shownTextPatterns;
  const exact = [];
  const withArguments = [];
  for (const table of [TEXTS.zh, TEXTS.en]) {
    for (const [key, text] of Object.entries(table)) {
      const parts = text.split(/\{(\d+)\}/);
      const seen = new Set();
      const escaped = parts.map((part, i) => {
        if (i % 2 === 0) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        if (seen.has(part)) return `\\k<a${part}>`;
        seen.add(part);
        return `(?<a${part}>.+?)`;
      });
      const count = seen.size ? Math.max(...[...seen].map(Number)) + 1 : 0;
      (count ? withArguments : exact).push([key, new RegExp(`^${escaped.join('')}$`, 's'), count]);
    }
  }
  shownTextPatterns = [...exact, ...withArguments];
  return shownTextPatterns;
}

// A text made earlier from the table, in whichever language, made again in the current one; its
// arguments are made again too where they are texts of the table. Any other text (git's own
// output, a path) comes back unchanged. For views that keep what they showed, such as a banner.
export function translateAgain(text) {
  for (const [key, pattern, count] of textPatterns()) {
    const match = pattern.exec(text);
    if (!match) continue;
    const args = Array.from({ length: count }, (_, i) =>
      translateAgain(match.groups?.[`a${i}`] ?? ''),
    );
    return translate(key, ...args);
  }
  return text;
}

export function applyPageTexts(root = globalThis.document) {
  if (!root) return;
  for (const element of root.querySelectorAll('[data-i18n]')) {
    element.textContent = translate(element.dataset.i18n);
  }
  for (const element of root.querySelectorAll('[data-i18n-ph]')) {
    element.placeholder = translate(element.dataset.i18nPh);
  }
  for (const element of root.querySelectorAll('[data-i18n-title]')) {
    element.title = translate(element.dataset.i18nTitle);
  }
  const android = root.getElementById?.('lp-android-version');
  const version = android?.dataset.version;
  if (version) android.textContent = `${translate('lp_dl_android')} v${version}`;
}

// What a language switch re-renders besides the marked elements, in this order. The modules that
// own these views fill their slot when they are built.
const LANGUAGE_STEPS = ['tabs', 'statusBar', 'workspacePanel', 'configBanner', 'settings'];
const languageSteps = new Map();

export function setLanguageStep(name, step) {
  if (!LANGUAGE_STEPS.includes(name)) throw new Error(`unknown language step ${name}`);
  languageSteps.set(name, step);
}

export function setLanguage(code) {
  currentLanguage = code;
  try {
    globalThis.localStorage?.setItem(LANGUAGE_KEY, code);
  } catch (error) {
    console.error('could not store the language:', error);
  }
  applyPageTexts();
  for (const name of LANGUAGE_STEPS) languageSteps.get(name)?.();
}
