// 编程助手: coding agents that light the keyboard. Each agent provider with
// its integration state, install and uninstall (all of them, or one), Codex's
// activation probe and opening the Codex app for its review, the task
// monitor's sign-in and disconnect, the light test, and the live runtime
// status ("agent-runtime-status-changed", the highest revision wins).
import { el, errorText, plainWords, timeText } from '../dom.js';
import { badge, button, card, describedBy, focusFirst, indicator, redrawKeepingFocus } from '../controls.js';

const CONFIG_TEXT = { not_configured: ['未安装', ''], configured: ['已安装', 'ok'], stale: ['需要更新', 'warn'],
  not_run: ['未生效', 'warn'] };
const ACTIVATION_TEXT = { not_required: '无需启用', unknown: '尚未确认是否启用', active: '已启用', enabled: '已启用',
  pending_review: '等待在应用中确认', review_required: '等待在应用中确认', inactive: '未启用' };
const STATE_TEXT = { idle: ['空闲', ''], running: ['正在工作', 'busy'], waiting_user: ['等你回应', 'warn'],
  completed_unread: ['已完成', 'ok'], failed: ['出错了', 'error'] };
const DELIVERY_TEXT = { waiting_event: '等待助手的消息', pending: '正在发送到键盘', retrying: '正在重试发送',
  delivered: '已显示在键盘上', error: '发送到键盘失败' };
const TRANSPORT_TEXT = { usb: 'USB', usb_hid: 'USB', bluetooth: '蓝牙', ble: '蓝牙', ble_gatt: '蓝牙', wifi: 'Wi-Fi' };

// A message with a leading error kind and machine code ("config: SOME_CODE: …") read as its sentence.
export const plainMessage = (e) => errorText(e).replace(/^(?:[a-z]+: )?(?:[A-Z][A-Z0-9_]{2,}: )?/, '');

// Who the last state came from, by the agent's name: a source key is the
// provider's id, the session and, for a child agent, ":agent:" and its id.
// Neither the session nor the key itself is shown; "idle" and "manual" name no agent.
export function sourceText(source, names) {
  const key = String(source ?? '');
  const name = names.get(key.split(':')[0]);
  if (!name) return '';
  return key.includes(':agent:') ? `${name}（子任务）` : name;
}

export function start(panel, { vk = window.__VK__ } = {}) {
  const section = el('section', { id: 'agents' }, el('h1', {}, '编程助手'));

  // Live status.
  const runState = badge('…');
  const runFacts = el('dl', { class: 'facts', id: 'agents-runtime', 'aria-label': '助手状态' });
  const light = button('测试键盘灯');
  const lightInd = indicator();
  section.append(card('助手状态',
    el('div', { class: 'actions' }, el('span', {}, '当前'), runState.node),
    runFacts,
    el('p', { class: 'muted small' }, '助手工作、等你回应或完成时，键盘的灯会跟着变化。'),
    el('div', { class: 'actions' }, describedBy(light, lightInd), lightInd.node)));

  // Providers.
  const installAll = button('全部安装', { class: 'primary' });
  const uninstallAll = button('全部卸载');
  const allInd = indicator();
  const providers = el('div', { class: 'stack', id: 'agents-providers' });
  section.append(card('连接助手',
    el('p', { class: 'muted small' }, '安装后，助手每次开始、等待和完成都会告诉 Vellumkey。'),
    el('div', { class: 'actions' }, describedBy(installAll, allInd), describedBy(uninstallAll, allInd), allInd.node),
    providers));

  // The task monitor.
  const monitorState = badge('…');
  const monitorConnect = button('登录并连接');
  const monitorDisconnect = button('断开', { hidden: true });
  const monitorInd = indicator();
  section.append(card('任务监控',
    el('p', { class: 'muted small' }, '连接 RiviVariz 任务监控后，它的任务进度也会显示在键盘上。'),
    el('div', { class: 'actions' }, el('span', {}, '状态'), monitorState.node),
    el('div', { class: 'actions' }, describedBy(monitorConnect, monitorInd), describedBy(monitorDisconnect, monitorInd),
      monitorInd.node)));
  panel.append(section);

  let runtime = null;
  const showRuntime = (s) => {
    if (!s || (runtime && s.revision < runtime.revision)) return;
    runtime = s;
    const [text, tone] = STATE_TEXT[s.lastState] ?? ['未知', ''];
    const who = s.lastState === 'idle' ? '' : sourceText(s.lastSource, names);
    runState.set(who ? `${text} · ${who}` : text, tone);
    section.dataset.agentState = s.lastState;
    const rows = [['监听', s.listenerReady ? '正在接收助手的消息' : '未就绪'],
      ['键盘', DELIVERY_TEXT[s.deliveryState] ?? '未知']];
    if (s.lastEventAtMs) rows.push(['最近消息', timeText(s.lastEventAtMs)]);
    if (s.lastDeliveryAtMs) rows.push(['最近显示', `${timeText(s.lastDeliveryAtMs)}${TRANSPORT_TEXT[s.lastDeliveryTransport] ? `（${TRANSPORT_TEXT[s.lastDeliveryTransport]}）` : ''}`]);
    if (s.lastDeliveryError) rows.push(['问题', plainWords(s.lastDeliveryError, '状态没能显示到键盘上，请确认键盘已连接')]);
    if (s.observedProviders?.length) {
      rows.push(['已见过', s.observedProviders.map((o) => names.get(o.providerId) ?? o.providerId).join('、')]);
    }
    runFacts.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
  };

  const outcomes = new Map();
  const drawProvider = (p) => {
    const ind = indicator();
    // Hooks in the file that the agent's release does not run are no success.
    const [text, tone] = (p.versionProblem ? CONFIG_TEXT.not_run : CONFIG_TEXT[p.configurationState]) ?? ['未知', ''];
    const state = badge(text, tone);
    const installed = p.configurationState === 'configured';
    const install = button(installed ? '重新安装' : '安装', { 'aria-label': `${installed ? '重新安装' : '安装'} ${p.displayName}` });
    const uninstall = button('卸载', { 'aria-label': `卸载 ${p.displayName}`, hidden: p.configurationState === 'not_configured' });
    // The rows are drawn again after a change: its outcome is carried to the new row.
    const act = async (work, done) => {
      ind.saving();
      try { await work(); outcomes.set(p.id, done); await reload(); } catch (e) { ind.error(plainMessage(e)); }
    };
    install.addEventListener('click', () => act(
      () => vk.invoke('install_agent_provider_integration', { providerId: p.id }), '已安装'));
    uninstall.addEventListener('click', () => act(
      () => vk.invoke('uninstall_agent_provider_integration', { providerId: p.id }), '已卸载'));
    const extra = [];
    if (p.activationMode === 'review_hook' && installed) {
      const probe = button('检查是否启用', { 'aria-label': `检查 ${p.displayName} 是否启用` });
      const open = button(`打开 ${p.displayName}`);
      probe.addEventListener('click', async () => {
        ind.saving();
        try {
          const found = await vk.invoke('probe_agent_provider_activation',
            { providerId: p.id, configurationFingerprint: p.configurationFingerprint });
          ind.saved(found ? (ACTIVATION_TEXT[found.activationState] ?? '已检查') : '配置已变化，请重新检查');
          if (found) activation.textContent = activationLine(found);
        } catch (e) { ind.error(plainMessage(e)); }
      });
      open.addEventListener('click', () => vk.invoke('open_codex_application').catch((e) => ind.error(plainMessage(e))));
      extra.push(probe, open);
    }
    const activation = el('span', { class: 'muted small' }, p.versionProblem ?? (installed ? activationLine(p) : ''));
    if (outcomes.has(p.id)) { ind.saved(outcomes.get(p.id)); outcomes.delete(p.id); }
    return el('div', { class: 'row', role: 'group', 'aria-label': p.displayName, 'data-provider': p.id, 'data-key': p.id },
      el('div', { class: 'row-label' }, el('span', {}, p.displayName, ' ', state.node), ' ', activation),
      el('div', { class: 'row-control' }, describedBy(install, ind), describedBy(uninstall, ind),
        ...extra.map((b) => describedBy(b, ind)), ind.node));
  };
  const activationLine = (p) => {
    const text = ACTIVATION_TEXT[p.activationState] ?? '';
    return p.pendingReviewCount ? `${text}（${p.pendingReviewCount} 项待确认）` : text;
  };

  const names = new Map();
  const showIntegration = (s) => {
    for (const p of s.providers) names.set(p.id, p.displayName);
    // The agents' names arrive here: the status line is drawn again with them.
    if (runtime) showRuntime(runtime);
    // Drawn again after an install: the focus stays with the agent's row.
    redrawKeepingFocus(providers, () => providers.replaceChildren(...s.providers.map(drawProvider)), installAll);
    section.dataset.installed = String(s.installed);
    uninstallAll.disabled = !s.providers.some((p) => p.configurationState !== 'not_configured');
  };
  // The read asked for last is drawn: one asked for as the section showed can
  // answer after an install and the read that follows it.
  let reads = 0;
  const reload = () => {
    const mine = ++reads;
    return vk.invoke('get_agent_integration_status').then((s) => { if (mine === reads) showIntegration(s); },
      (e) => { if (mine === reads) allInd.error(plainMessage(e)); });
  };

  const all = async (name, done) => {
    const from = document.activeElement;
    allInd.saving();
    try { await vk.invoke(name); allInd.saved(done); } catch (e) { allInd.error(plainMessage(e)); }
    await reload();
    // 全部卸载 done is disabled: its focus goes to 全部安装.
    if ([installAll, uninstallAll].includes(from) && from.disabled) focusFirst(installAll, uninstallAll);
  };
  installAll.addEventListener('click', () => all('install_agent_integration', '已全部安装'));
  uninstallAll.addEventListener('click', () => all('uninstall_agent_integration', '已全部卸载'));

  light.addEventListener('click', async () => {
    light.disabled = true;
    lightInd.saving();
    lightInd.node.textContent = '正在测试…';
    try {
      showRuntime(await vk.invoke('test_agent_status_light'));
      lightInd.saved('键盘灯已亮起');
    } catch (e) {
      lightInd.error(plainWords(e, '键盘灯测试没有完成，请确认键盘已连接后再试'));
    } finally { light.disabled = false; }
  });

  const showMonitor = (s) => {
    const [text, tone] = s.connected ? ['已连接', 'ok'] : s.authorizationPending ? ['等待在浏览器中授权', 'busy']
      : s.reauthorizationRequired ? ['需要重新授权', 'warn'] : s.available ? ['未连接', ''] : ['不可用', ''];
    monitorState.set(text, tone);
    const focused = [monitorConnect, monitorDisconnect].includes(document.activeElement);
    monitorConnect.hidden = s.connected;
    monitorDisconnect.hidden = !s.connected;
    // Connect and disconnect take each other's place, and the focus with it.
    if (focused) focusFirst(monitorConnect, monitorDisconnect);
  };
  // The state asked for last is drawn: a read sent as the section showed can
  // answer after a connect or a disconnect.
  let monitorAsks = 0;
  const monitorAct = async (name, done) => {
    const mine = ++monitorAsks;
    monitorInd.saving();
    try {
      const s = await vk.invoke(name);
      if (mine === monitorAsks) showMonitor(s);
      monitorInd.saved(done);
    } catch (e) {
      monitorInd.error(plainWords(e, '暂时无法连接任务监控，请稍后再试'));
    }
  };
  monitorConnect.addEventListener('click', () => monitorAct('start_rivivariz_integration', '已开始连接'));
  monitorDisconnect.addEventListener('click', () => monitorAct('disconnect_rivivariz_integration', '已断开'));
  // Signed out, it says so; another refusal (the platform's own words, not always the user's language) reads as unavailable.
  const readMonitor = () => {
    const mine = ++monitorAsks;
    return vk.invoke('get_rivivariz_integration_status').then((s) => { if (mine === monitorAsks) showMonitor(s); }, (e) => {
      if (mine !== monitorAsks) return;
      monitorState.set(plainWords(e, '暂时不可用'), '');
      monitorConnect.hidden = false;
      monitorDisconnect.hidden = true;
    });
  };

  vk.listen('agent-runtime-status-changed', ({ payload }) => showRuntime(payload));
  window.addEventListener('vk:signed-in', readMonitor);
  window.addEventListener('vk:section-shown', ({ detail: id }) => { if (id === 'agents') { reload(); readMonitor(); } });
  vk.invoke('get_agent_runtime_status').then(showRuntime, () => {});
  reload();
  readMonitor();
  return section;
}
