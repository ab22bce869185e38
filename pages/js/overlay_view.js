// What the overlay page draws: a capsule that is compact while recording,
// wide for live text and wide for a two- or three-line error, on a transparent
// page. The protocol (overlay_protocol.js) drives it through the surface
// interface below; it never decides what to show itself.
import { SIZE_CLASSES } from './overlay_protocol.js';

// What the user reads for each public error code; the native side's technical
// text never reaches the overlay.
const CODE_TEXTS = {
  text_target_unavailable: '无法确定文字写入位置。请先点击要输入的位置，然后重试。',
  text_delivery_failed: '文字未能填入当前位置。请先点击要输入的位置，然后重试。',
  text_delivery_ambiguous: '系统无法确认文字是否已写入。请先检查目标位置，不要立即重试。',
  text_delivery_committed: '文字已提交，但后续操作未能完成。请先检查目标位置，不要重复提交。',
  text_delivery_stale: '这次文字交付已过期或已处理，不会重复写入。',
  paste_history_empty: '当前没有可粘贴的识别结果。',
  history_unavailable: '暂时无法读取历史记录。请稍后重试。',
  network_unavailable: '网络连接不可用，这次语音没有送出。请检查网络连接后再按住快捷键重新说一遍。',
  audio_unavailable: '麦克风没有声音输入。请在设置里检查麦克风的选择和系统的麦克风权限，然后再试一次。',
  auth_failed: '登录状态已失效，这次语音没有识别。请打开 Vellumkey 主窗口重新登录你的账号，登录完成后再按住快捷键说话。',
  operation_failed: '操作没有完成，请稍后再试。',
};
const DOMAIN_TEXTS = {
  recording: '录音没有成功，请再试一次。',
  edit: '改写没有完成，请重新选择文字后再试。',
  assistant: '助手暂时没有回应，请稍后再试。',
};

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

export function errorMessage(error) {
  return CODE_TEXTS[error.code] ?? DOMAIN_TEXTS[error.domain] ?? DOMAIN_TEXTS.recording;
}

// The error capsule's text box: the wide width less its padding, 15 px lines.
const ERROR_TEXT_WIDTH = SIZE_CLASSES['wide-error-2'].width - 28;
const ERROR_LINE_HEIGHT = 15;
let measure = null;

// Two lines fit the wide-error-2 capsule, more take wide-error-3; the lines are
// measured with the capsule's own font where a document exists.
export function errorSizeClass(error) {
  const text = errorMessage(error);
  if (typeof document === 'undefined') return [...text].length > 44 ? 'wide-error-3' : 'wide-error-2';
  if (!measure) {
    measure = document.createElement('div');
    measure.className = 'text error-measure';
    measure.setAttribute('aria-hidden', 'true');
    Object.assign(measure.style, { position: 'absolute', visibility: 'hidden', left: '-10000px', top: '0',
      width: `${ERROR_TEXT_WIDTH}px`, whiteSpace: 'normal' });
    document.body.append(measure);
  }
  measure.textContent = text;
  return Math.round(measure.getBoundingClientRect().height / ERROR_LINE_HEIGHT) > 2 ? 'wide-error-3' : 'wide-error-2';
}

export function createOverlayView(root, { onDragStart, onDragMove } = {}) {
  let capsule = null;
  let revealed = false;
  let editMode = false;

  function mount() {
    root.replaceChildren();
    capsule = document.createElement('div');
    capsule.className = 'capsule';
    capsule.dataset.kind = 'hidden';
    const bars = document.createElement('div');
    bars.className = 'bars';
    for (let i = 0; i < 5; i += 1) bars.append(document.createElement('span'));
    const text = document.createElement('div');
    text.className = 'text';
    capsule.append(bars, text);
    root.append(capsule);
    root.dataset.state = 'closed';
    capsule.addEventListener('pointerdown', (e) => {
      if (capsule.dataset.kind === 'text') return;
      capsule.setPointerCapture?.(e.pointerId);
      onDragStart?.(e.screenX, e.screenY);
    });
    capsule.addEventListener('pointermove', (e) => {
      if (e.buttons === 1) onDragMove?.(e.screenX, e.screenY);
    });
  }

  function render({ preview, phase, liveText, error }) {
    if (!capsule) return;
    const text = capsule.querySelector('.text');
    if (error) {
      capsule.dataset.kind = 'error';
      capsule.dataset.lines = errorSizeClass(error) === 'wide-error-3' ? '3' : '2';
      text.textContent = errorMessage(error);
    } else if (liveText) {
      capsule.dataset.kind = 'text';
      text.textContent = liveText.text;
    } else {
      capsule.dataset.kind = preview || phase !== 'idle' ? 'recording' : 'hidden';
      text.textContent = '';
    }
    capsule.dataset.edit = editMode ? 'true' : 'false';
  }

  async function close() {
    revealed = false;
    root.dataset.state = 'closed';
    root.style.opacity = '0';
    root.style.pointerEvents = 'none';
  }

  async function closed() {
    await nextFrame();
  }

  async function reveal() {
    root.dataset.state = 'open';
    root.style.opacity = '1';
    root.style.pointerEvents = 'auto';
    await nextFrame();
    await nextFrame();
    revealed = true;
  }

  // Polls until the viewport has the catalog size within the tolerance.
  async function viewportMatches(size, tolerance) {
    for (let i = 0; i < 100; i += 1) {
      if (Math.abs(window.innerWidth - size.width) <= tolerance && Math.abs(window.innerHeight - size.height) <= tolerance) return;
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    throw new Error(`viewport ${window.innerWidth}x${window.innerHeight} is not ${size.width}x${size.height}`);
  }

  async function pointerReady() {
    await nextFrame();
    if (getComputedStyle(root).pointerEvents === 'none') throw new Error('the capsule does not take pointer input');
  }

  return {
    mount,
    render,
    close,
    closed,
    reveal,
    revealed: () => revealed,
    viewportMatches,
    pointerReady,
    errorSizeClass,
    editMode: (on) => { editMode = on; if (capsule) capsule.dataset.edit = on ? 'true' : 'false'; },
    sizes: SIZE_CLASSES,
  };
}
