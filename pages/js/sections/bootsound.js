// 开机提示音: what the keyboard plays as it starts. The presets by name and
// kind (a voice prompt or a chime), an audio file of the user's, or none;
// the sync to the keyboard with its steps and progress, the channel it goes
// over (USB or Wi-Fi) and the keyboard's own report of what it holds. The
// sync's state follows "speaker-assets-sync-state-changed" (the highest
// revision wins). The sync has no cancel: the keyboard resumes an interrupted
// one on the next sync.
import { el, errorText, timeText } from '../dom.js';
import { badge, button, card, describedBy, indicator, progress } from '../controls.js';
import { settingsStore } from '../settings_store.js';
import { isShown } from '../main_window.js';

// The presets carried as recorded voice; the others are chimes.
const VOICE_PRESETS = new Set(['tarnwick', 'tarnwick_ai_hardware', 'bug_again']);
// The kinds of audio file the import takes, as its refusal names them.
export const AUDIO_KINDS = ['WAV', 'MP3', 'M4A', 'AAC', 'FLAC', 'Ogg'];
const AUDIO_EXTENSIONS = AUDIO_KINDS.map((k) => k.toLowerCase());
const STAGE_TEXT = { checking_device: '检查键盘', starting: '开始', manifest: '发送目录', payload: '发送声音',
  committing: '保存', verifying: '校验', complete: '完成' };
const STAGES = Object.keys(STAGE_TEXT);
const CHANNEL_TEXT = {
  listener_inactive: ['Wi-Fi 通道未开启', ''], heartbeat_missing: ['未收到键盘的 Wi-Fi 信号', 'warn'],
  heartbeat_only: ['键盘在线，音效通道未就绪', 'warn'], busy: ['键盘忙', 'busy'], ready: ['Wi-Fi 通道就绪', 'ok'],
};
const TRANSPORT_TEXT = { usb: 'USB', wifi: 'Wi-Fi' };
const CHANNEL_PHASE_TEXT = { connecting: '正在连接', connected: '已连接', recovering: '正在重新连接' };
const CHANNEL_POLL_MS = 3000;

const fileName = (p) => String(p).split(/[\\/]/).pop();
const sizeText = (bytes) => (bytes >= 1024 ? `${(bytes / 1024).toFixed(1)} KB` : `${bytes} 字节`);
const seconds = (ms) => `${(ms / 1000).toFixed(ms < 1000 ? 2 : 1)} 秒`;

export function start(panel, { vk = window.__VK__ } = {}) {
  const store = settingsStore(vk);
  const deviceName = () => store.current?.ai_keyboard?.device_name || 'Vellumkey AI';
  const section = el('section', { id: 'bootsound' }, el('h1', {}, '开机提示音'));

  const list = el('div', { role: 'radiogroup', 'aria-label': '开机提示音', class: 'stack' });
  const chooseFile = button('选择音频文件…');
  const fileInd = indicator();
  const fileLine = el('span', { class: 'muted small', id: 'bootsound-file' });
  section.append(card('选择提示音',
    list,
    el('div', { class: 'actions' }, describedBy(chooseFile, fileInd), fileLine, fileInd.node),
    el('p', { class: 'muted small' }, `可以用 ${AUDIO_KINDS.slice(0, -1).join('、')} 或 ${AUDIO_KINDS.at(-1)} 文件，最长 8 秒。`)));

  const channel = badge('…');
  const state = badge('未同步');
  const sync = button('同步到键盘', { class: 'primary' });
  const syncInd = indicator();
  const steps = el('ol', { class: 'steps', 'aria-label': '同步步骤' },
    ...STAGES.map((s) => el('li', { 'data-stage': s }, STAGE_TEXT[s])));
  const bar = progress('提示音同步');
  const result = el('dl', { class: 'facts', id: 'bootsound-result', hidden: true, 'aria-label': '同步结果' });
  const readButton = button('读取键盘上的提示音');
  const readInd = indicator();
  const device = el('dl', { class: 'facts', id: 'bootsound-device', hidden: true, 'aria-label': '键盘上的提示音' });
  section.append(card('同步',
    el('div', { class: 'actions' }, el('span', {}, '通道'), channel.node, el('span', {}, '状态'), state.node),
    el('div', { class: 'actions' }, describedBy(sync, syncInd), syncInd.node),
    steps, bar.node, result,
    el('div', { class: 'actions' }, describedBy(readButton, readInd), readInd.node), device));
  panel.append(section);

  // The chosen source: { kind: 'preset', id } | { kind: 'file', path } | { kind: 'disabled' }.
  let chosen = null;
  let presets = [];
  let filePath = null;
  const radios = [];
  const same = (a, b) => a && b && a.kind === b.kind && a.id === b.id && a.path === b.path;
  const drawChoice = () => {
    for (const r of radios) {
      const on = same(r.source, chosen);
      r.node.setAttribute('aria-checked', String(on));
      r.node.tabIndex = on ? 0 : -1;
    }
    fileLine.textContent = filePath ? `已选择：${fileName(filePath)}` : '';
  };
  const option = (source, title, detail) => {
    const node = el('button', { type: 'button', role: 'radio', class: 'choice', 'aria-checked': 'false' },
      el('span', {}, title), el('span', { class: 'muted small' }, detail));
    node.setAttribute('aria-label', title);
    node.addEventListener('click', () => { chosen = source; drawChoice(); });
    radios.push({ node, source });
    return node;
  };
  const drawList = () => {
    radios.length = 0;
    const nodes = presets.map((p) => option({ kind: 'preset', id: p.id }, p.name,
      `${VOICE_PRESETS.has(p.id) ? '语音' : '提示音'} · ${seconds(p.duration_ms)} · ${p.description}${p.is_default ? ' · 默认' : ''}`));
    if (filePath) nodes.push(option({ kind: 'file', path: filePath }, fileName(filePath), '自己的音频文件'));
    nodes.push(option({ kind: 'disabled' }, '不播放', '键盘开机时不发出声音'));
    list.replaceChildren(...nodes);
    drawChoice();
  };
  list.addEventListener('keydown', (e) => {
    const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const at = radios.findIndex((r) => same(r.source, chosen));
    const next = radios[(at + step + radios.length) % radios.length];
    next.node.focus();
    next.node.click();
  });

  chooseFile.addEventListener('click', async () => {
    fileInd.clear();
    let picked = null;
    try {
      picked = await vk.invoke('plugin:dialog|open',
        { options: { title: '选择音频文件', multiple: false, filters: [{ name: '音频文件', extensions: AUDIO_EXTENSIONS }] } });
      if (typeof picked !== 'string' || picked === '') return;
      // Read as the sync will read it: a file that cannot serve is refused
      // now, in the sync's words, and the choice stays as it was.
      fileInd.saving();
      fileInd.node.textContent = '正在检查…';
      const source = { kind: 'file', path: picked };
      const checked = await vk.invoke('check_ai_keyboard_boot_sound_source', { source });
      filePath = picked;
      chosen = source;
      drawList();
      fileInd.saved(`可以使用，长 ${seconds(checked.duration_ms)}`);
    } catch (e) {
      // Beside the choice kept: the refusal names the file it is about.
      fileInd.error(picked ? `“${fileName(picked)}”不能使用：${errorText(e)}` : e);
    }
  });

  let current = null;
  const show = (s) => {
    if (!s || (current && s.revision < current.revision)) return;
    current = s;
    const running = s.phase === 'running';
    section.dataset.syncPhase = s.phase;
    state.set({ idle: '未同步', running: '同步中…', succeeded: '已同步', failed: '同步失败' }[s.phase] ?? '', {
      running: 'busy', succeeded: 'ok', failed: 'error' }[s.phase] ?? '');
    sync.disabled = running;
    const stage = s.progress?.stage ?? (s.phase === 'succeeded' ? 'complete' : null);
    const at = STAGES.indexOf(stage);
    for (const li of steps.children) {
      const i = STAGES.indexOf(li.dataset.stage);
      if (i === at && running) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
      li.dataset.done = String(at >= 0 && (i < at || (s.phase === 'succeeded' && i <= at)));
    }
    // While a sync runs, the channel it uses is the one to show (USB, not the idle Wi-Fi state).
    if (running && s.channel) {
      const phase = CHANNEL_PHASE_TEXT[s.channel.phase] ?? '';
      channel.set(`${TRANSPORT_TEXT[s.channel.transport] ?? ''} ${phase}`.trim(),
        s.channel.phase === 'connected' ? 'ok' : 'busy');
      section.dataset.channel = s.channel.transport;
    }
    if (running) {
      const p = s.progress;
      const channelText = s.channel ? `${TRANSPORT_TEXT[s.channel.transport] ?? ''} ${CHANNEL_PHASE_TEXT[s.channel.phase] ?? ''}` : '';
      if (p && p.total_payload_bytes > 0) {
        bar.show(p.completed_payload_bytes / p.total_payload_bytes,
          `${sizeText(p.completed_payload_bytes)} / ${sizeText(p.total_payload_bytes)} · ${channelText}`);
      } else {
        bar.show(null, channelText);
      }
    } else {
      bar.hide();
    }
    if (s.phase === 'failed' && s.error) syncInd.error(s.error.message);
    if (s.phase === 'succeeded' && s.result) {
      const r = s.result;
      result.replaceChildren(...[['提示音', r.source_name], ['长度', r.duration_ms ? seconds(r.duration_ms) : '无声'],
        ['通过', TRANSPORT_TEXT[r.transport] ?? '未知'], ['大小', sizeText(r.payload_bytes + r.manifest_bytes)],
        ['键盘版本', String(r.generation)]].flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
      result.hidden = false;
    }
    if (s.last_device_status) showDevice(s.last_device_status.status, s.last_device_status.observed_at_unix_ms);
  };
  const showDevice = (d, at) => {
    const none = /^0+$/.test(d.bundle_sha256 ?? '');
    const rows = [['通过', TRANSPORT_TEXT[d.transport] ?? '未知'],
      ['支持提示音', d.supported ? '支持' : '不支持'],
      ['键盘上的提示音', none ? '还没有' : `第 ${d.generation} 版`]];
    if (at) rows.push(['读取时间', timeText(at)]);
    device.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
    device.hidden = false;
  };

  sync.addEventListener('click', async () => {
    if (!chosen) { syncInd.error('请先选择一个提示音'); return; }
    syncInd.saving();
    syncInd.node.textContent = '正在同步…';
    result.hidden = true;
    const operationId = `page-${Date.now()}-${Math.random().toString(16).slice(2, 8)}`;
    try {
      const r = await vk.invoke('sync_ai_keyboard_boot_sound',
        { preferredDeviceName: deviceName(), source: chosen, operationId });
      syncInd.saved(`已同步“${r.source_name}”`);
      show(await vk.invoke('get_ai_keyboard_speaker_assets_sync_state'));
    } catch (e) {
      syncInd.error(e);
    }
  });
  readButton.addEventListener('click', async () => {
    readInd.saving();
    readInd.node.textContent = '正在读取…';
    try {
      showDevice(await vk.invoke('read_ai_keyboard_speaker_assets_status', { preferredDeviceName: deviceName() }), Date.now());
      readInd.saved('已读取');
    } catch (e) { readInd.error(errorText(e)); }
  });

  let channelTimer = null;
  const pollChannel = async () => {
    clearTimeout(channelTimer);
    if (!isShown('bootsound')) return;
    // A running sync shows its own channel; the poll leaves the badge to it,
    // also when the sync began while the poll's answer was on its way.
    const syncing = () => current?.phase === 'running';
    if (!syncing()) {
      try {
        const name = await vk.invoke('get_ai_keyboard_speaker_assets_channel_state');
        if (!syncing()) {
          const [text, tone] = CHANNEL_TEXT[name] ?? ['未知', ''];
          channel.set(text, tone);
          section.dataset.channel = name;
        }
      } catch (e) { if (!syncing()) channel.set(errorText(e), 'error'); }
    }
    if (isShown('bootsound')) channelTimer = setTimeout(pollChannel, CHANNEL_POLL_MS);
  };

  vk.listen('speaker-assets-sync-state-changed', ({ payload }) => show(payload));
  window.addEventListener('vk:section-shown', ({ detail: id }) => { if (id === 'bootsound') pollChannel(); });
  store.subscribe((s) => {
    if (chosen !== null) return;
    const source = s.speaker_boot_sound?.opening_source;
    if (source?.kind === 'file') filePath = source.path;
    if (source) chosen = source;
    drawList();
  });
  vk.invoke('list_ai_keyboard_boot_sound_presets').then((p) => { presets = p; drawList(); }, (e) => fileInd.error(e));
  vk.invoke('get_ai_keyboard_speaker_assets_sync_state').then(show, () => {});
  if (isShown('bootsound')) pollChannel();
  return section;
}
