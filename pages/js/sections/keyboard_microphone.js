// 键盘's 键盘麦克风 card: the keyboard microphone test over Wi-Fi and the
// Bluetooth audio probe, each polled while it runs and the section is shown.
import { el } from '../dom.js';
import { button, card, describedBy, indicator } from '../controls.js';
import { isShown } from '../main_window.js';

const MIC_POLL_MS = 500;
const PROBE_POLL_MS = 500;
// The shortest test the probe runs.
const PROBE_SECONDS = 10;
// How long the microphone test waits for the keyboard's first packet before saying what is missing.
const MIC_QUIET_MS = 5000;

const PROBE_PHASE_TEXT = {
  idle: '未开始', starting: '正在开始…', connecting: '正在连接…', streaming: '正在接收…', running: '正在接收…',
  stopping: '正在停止…', completed: '已完成', stopped: '已停止', failed: '失败', cancelled: '已取消',
};

// What a failed Bluetooth audio test says. The probe's failure is the core's
// technical text, so it is read for what happened and told in the user's
// words; what is not known keeps the advice that always holds.
const PROBE_FAILURES = [
  [/管理通道在当前就绪期限内仍未完成/, '没有通过蓝牙连上键盘。请确认键盘已开机，并且通过蓝牙连着这台电脑，然后重试。'],
  [/Opus decoder library cannot be opened/, '这台电脑缺少蓝牙音频解码组件，无法测试蓝牙收音。请重新安装 App 后重试。'],
  [/Start rejected|control rejected|characteristic|Opus decoder/,
    '键盘没有接受蓝牙收音：它可能正忙，或固件还不支持。请唤醒键盘后重试；如果仍然不行，请先升级键盘固件。'],
  [/no BLE audio frame arrived/, '键盘开始收音后没有发来声音。请让键盘靠近电脑并保持唤醒，然后重试。'],
  [/WAV|PCM failed/, '测试录音没能保存到这台电脑。请检查磁盘空间后重试。'],
  [/sequence jumped|drain|Drained|pump|writer|notification|timed out/,
    '蓝牙连接中断了，声音没有收完整。请让键盘靠近电脑，然后重试。'],
];
// The probe's line in the user's measure, seconds of sound (a frame is 40 ms);
// a failure's line is left to its sentence beside it, which says what to do.
const FRAME_MS = 40;
const soundSeconds = (frames) => `${((frames ?? 0) * FRAME_MS / 1000).toFixed(1)} 秒`;
export function probeLineText(p) {
  if (!p || p.phase === 'idle' || p.phase === 'failed') return '';
  const phase = PROBE_PHASE_TEXT[p.phase] ?? '进行中';
  const heard = `收到 ${soundSeconds(p.frames)}声音`;
  if (p.phase !== 'completed') return `${phase}，${heard}`;
  const lost = (p.gap_frames ?? 0) + (p.invalid_frames ?? 0);
  return lost === 0 ? `${phase}：${heard}，声音完整。`
    : `${phase}：${heard}，其中约 ${soundSeconds(lost)}没有收到。请让键盘靠近电脑，再测一次。`;
}

export function probeFailureText(error) {
  const known = PROBE_FAILURES.find(([pattern]) => pattern.test(String(error)));
  return known ? known[1] : '蓝牙收音测试没有完成。请确认键盘通过蓝牙连着这台电脑并保持唤醒，然后重试。';
}

// What the keyboard microphone test is missing when no packet came: from the
// keyboard settings, then from what the listener heard of the keyboard.
export function micQuietText(keyboard, status) {
  if (!keyboard?.wifi_ssid?.trim()) return '还没有收到键盘的声音：键盘还没有设置 Wi-Fi。请在“键盘设置”里填写 Wi-Fi 名称和密码，再点“写入键盘”。';
  if (!keyboard.audio_host?.trim() || !keyboard.audio_port) {
    return '还没有收到键盘的声音：还没有填写电脑地址和音频端口。请点“填入本机网络”，再点“写入键盘”。';
  }
  if (!status.wifi_control_peer) {
    return '还没有收到键盘的声音：键盘没有通过 Wi-Fi 连上这台电脑。请点“写入键盘”把 Wi-Fi 设置写入键盘，并确认键盘和电脑连着同一个 Wi-Fi。';
  }
  if (!status.wifi_control_ready) return '还没有收到键盘的声音：键盘的 Wi-Fi 连接已经中断。请唤醒键盘，确认它仍在同一个 Wi-Fi 里。';
  return '键盘已通过 Wi-Fi 连上，但还没有发来声音。请对着键盘说话，或停止后重新测试。';
}

// Builds the card into `section`; poll() resumes the polls of a running test
// or probe, read() asks for their state once.
export function microphoneCard({ vk, keyboard, deviceName, section }) {
  const micButton = button('测试键盘麦克风');
  const micInd = indicator();
  const micMeter = el('meter', { min: '0', max: '1', value: '0', 'aria-label': '键盘麦克风音量' });
  const micLine = el('span', { class: 'muted small', id: 'keyboard-mic-line' });
  const probeButton = button('测试蓝牙收音');
  const probeInd = indicator();
  const probeLine = el('span', { class: 'muted small', id: 'keyboard-probe-line' });
  section.append(card('键盘麦克风',
    el('p', { class: 'muted small' }, '通过 Wi-Fi 收到键盘的声音时，音量条会跟着动。'),
    el('div', { class: 'actions' }, describedBy(micButton, micInd), micMeter, micLine, micInd.node),
    el('h3', {}, '蓝牙收音测试'),
    el('p', { class: 'muted small' }, `通过蓝牙从键盘收音 ${PROBE_SECONDS} 秒，看声音是否完整。`),
    el('div', { class: 'actions' }, describedBy(probeButton, probeInd), probeLine, probeInd.node)));

  let mic = null;
  let micTimer = null;
  const showMic = (s) => {
    mic = s;
    micButton.textContent = s.active ? '停止测试' : '测试键盘麦克风';
    micButton.setAttribute('aria-label', s.active ? '停止键盘麦克风测试' : '测试键盘麦克风');
    micMeter.value = s.active ? Math.min(1, (s.last_rms ?? 0) * 4) : 0;
    const quiet = s.active && s.packets === 0 && (s.uptime_ms ?? 0) >= MIC_QUIET_MS;
    micLine.textContent = s.active ? (s.packets > 0 ? `已收到 ${s.packets} 个音频包`
      : quiet ? micQuietText(keyboard(), s) : '正在等待键盘的声音…') : '';
    section.dataset.micQuiet = String(quiet);
    section.dataset.micActive = String(s.active);
    if (s.last_error) micInd.error(s.last_error);
  };
  const pollMic = async () => {
    clearTimeout(micTimer);
    if (!mic?.active || !isShown('keyboard')) return;
    try { showMic(await vk.invoke('get_ai_keyboard_mic_test_status')); } catch (e) { micInd.error(e); }
    if (mic?.active) micTimer = setTimeout(pollMic, MIC_POLL_MS);
  };
  micButton.addEventListener('click', async () => {
    micInd.clear();
    try {
      showMic(await vk.invoke(mic?.active ? 'stop_ai_keyboard_mic_test' : 'start_ai_keyboard_mic_test'));
      pollMic();
    } catch (e) { micInd.error(e); }
  });

  let probe = null;
  let probeTimer = null;
  const probeRunning = (p) => p && !['idle', 'completed', 'stopped', 'failed', 'cancelled'].includes(p.phase);
  const showProbe = (p) => {
    probe = p;
    const running = probeRunning(p);
    probeButton.textContent = running ? '停止' : '测试蓝牙收音';
    probeButton.setAttribute('aria-label', running ? '停止蓝牙收音测试' : '测试蓝牙收音');
    probeLine.textContent = probeLineText(p);
    section.dataset.probePhase = p.phase;
    if (p.error) probeInd.error(probeFailureText(p.error));
  };
  const pollProbe = async () => {
    clearTimeout(probeTimer);
    if (!probeRunning(probe) || !isShown('keyboard')) return;
    try { showProbe(await vk.invoke('get_ai_keyboard_ble_audio_probe_state')); } catch (e) { probeInd.error(e); }
    if (probeRunning(probe)) probeTimer = setTimeout(pollProbe, PROBE_POLL_MS);
  };
  probeButton.addEventListener('click', async () => {
    probeInd.clear();
    try {
      showProbe(probeRunning(probe)
        ? await vk.invoke('stop_ai_keyboard_ble_audio_probe')
        : await vk.invoke('start_ai_keyboard_ble_audio_probe',
          { preferredDeviceName: deviceName(), durationSecs: PROBE_SECONDS }));
      pollProbe();
    } catch (e) { probeInd.error(e); }
  });

  return {
    poll: () => { pollMic(); pollProbe(); },
    read: () => {
      vk.invoke('get_ai_keyboard_mic_test_status').then(showMic, () => {});
      vk.invoke('get_ai_keyboard_ble_audio_probe_state').then(showProbe, () => {});
    },
  };
}
