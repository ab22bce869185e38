// 听写: how dictation behaves. The input and hotkey modes as choices, each
// hotkey as key caps recorded by pressing it (a key another function holds is
// saved only when the user moves it here), Enter's behaviour, the longest
// recording, the correction mode with its custom style, and the
// clean-up rules as fields. Each change saves on its own and says so beside
// its control, or shows the command's message and keeps the user's value.
import { el } from '../dom.js';
import { button, card, indicator, keyCaps, numberField, saveWith, segmented, settingRow, toggle } from '../controls.js';
import { settingsStore } from '../settings_store.js';
import { recordHotkey } from '../hotkey_capture.js';
import { hotkeyText, sameHotkey } from '../keys.js';

export const INPUT_MODES = [
  { value: 'auto', label: '智能兼容' }, { value: 'simulated_typing', label: '逐字输入' },
  { value: 'clipboard_paste', label: '系统粘贴' },
];
export const HOTKEY_MODES = [{ value: 'hold', label: '按住说话' }, { value: 'toggle', label: '按一下开始，再按一下结束' }];
export const CORRECTION_MODES = [
  { value: 'raw', label: '保留原话' }, { value: 'smart', label: '智能整理' }, { value: 'custom', label: '自定义风格' },
];
export const PUNCTUATION_STYLES = [
  { value: 'auto', label: '保持原样' }, { value: 'chinese', label: '中文标点' }, { value: 'english', label: '英文标点' },
];
// A function without `optional` always has a key: cleared, it takes its default.
export const HOTKEYS = [
  { key: 'unified_hotkey', label: '语音输入键', hint: '按下开始听写', default: 'RightMeta' },
  { key: 'edit_hotkey', label: '改写键', hint: '选中文字后按下，用语音改写', default: 'AltGr' },
  { key: 'enter_hotkey', label: '结束并回车键', hint: '听写中按下：结束并发送回车', default: 'Return' },
  { key: 'paste_last_hotkey', label: '粘贴上一次结果', optional: true },
  { key: 'history_hotkey', label: '打开历史', optional: true },
];
export const DURATION = { min: 30, max: 210 };

// What recording `text` for the function `target` would clash with, given the
// stored settings: null when no other function holds it, else { holder, text,
// choices } where choices are 'move' (the holder is cleared; one that cannot
// be without a key takes its default) and 'keep'. Moving is not offered when
// the holder's default would then clash in turn.
export function hotkeyConflict(settings, target, text) {
  const holder = HOTKEYS.find((h) => h.key !== target.key && sameHotkey(settings?.[h.key], text));
  if (!holder) return null;
  const key = hotkeyText(text);
  const keep = { label: '保留原来的设置', value: 'keep' };
  if (holder.optional) {
    return { holder, choices: [{ label: `改用于${target.label}`, value: 'move', primary: true }, keep],
      text: `${key} 已是“${holder.label}”的快捷键。改用于“${target.label}”后，“${holder.label}”将没有快捷键。` };
  }
  const clash = sameHotkey(holder.default, text) ? target
    : HOTKEYS.find((h) => h.key !== holder.key && h.key !== target.key && sameHotkey(settings?.[h.key], holder.default));
  if (clash) {
    return { holder, choices: [keep],
      text: `${key} 已是“${holder.label}”的快捷键。“${holder.label}”不能没有快捷键，而它的默认键 ${hotkeyText(holder.default)} `
        + `${clash === target ? '就是这个键' : `已是“${clash.label}”的快捷键`}，请先给“${holder.label}”换一个键。` };
  }
  return { holder, choices: [{ label: `改用于${target.label}`, value: 'move', primary: true }, keep],
    text: `${key} 已是“${holder.label}”的快捷键。改用于“${target.label}”后，“${holder.label}”恢复为默认的 ${hotkeyText(holder.default)}。` };
}
const CLEANUP_SWITCHES = [
  { key: 'remove_xml_tags', label: '去掉尖括号标记', hint: '如识别结果里的 <noise>' },
  { key: 'remove_bracketed_text', label: '去掉括号里的内容', hint: '( )、[ ]、（ ）、【 】、{ }' },
  { key: 'remove_filler_words', label: '去掉口头语', hint: '下面列出的词' },
  { key: 'remove_voice_terminal_period', label: '去掉句末的句号' },
];

// The replacement rules text as rows ({from, to}) and the lines that are not
// rules (comments, blank lines), which a save keeps.
const SEPARATORS = ['=>', '->', '\t'];
export function parseRules(text) {
  const rows = [];
  const other = [];
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim();
    let rule = null;
    if (line !== '' && !line.startsWith('#')) {
      for (const sep of SEPARATORS) {
        const at = line.indexOf(sep);
        if (at < 0) continue;
        const from = line.slice(0, at).trim();
        if (from === '') continue;
        rule = { from, to: line.slice(at + sep.length).trim() };
        break;
      }
    }
    if (rule) rows.push(rule);
    else if (line !== '') other.push(raw);
  }
  return { rows, other };
}

export function rulesText(rows, other = []) {
  const line = (r) => (r.to.trim() === '' ? `${r.from.trim()} =>` : `${r.from.trim()} => ${r.to.trim()}`);
  const lines = [...other, ...rows.filter((r) => r.from.trim() !== '').map(line)];
  return lines.join('\n');
}

export function start(panel, { vk = window.__VK__ } = {}) {
  const store = settingsStore(vk);
  const section = el('section', { id: 'dictation' }, el('h1', {}, '听写'));
  panel.append(section);
  const updaters = [];

  // A setting of the settings view: its control, its indicator, a patch on change.
  const bound = (key, make, { patchOf = (v) => ({ [key]: v }) } = {}) => {
    const ind = indicator();
    const control = make(async (value) => {
      await saveWith(ind, () => store.patch(patchOf(value)));
    }, ind);
    updaters.push((s) => { control.value = s[key]; });
    return { control, ind };
  };

  // Input.
  const inputInd = indicator();
  const inputMode = segmented('文字输入方式', INPUT_MODES, (mode) => saveWith(inputInd, async () => {
    await vk.invoke('set_input_mode', { mode });
    await store.reload();
  }));
  const hotkeyMode = bound('hotkey_mode', (save) => segmented('语音键的用法', HOTKEY_MODES, save));
  section.append(card('输入',
    settingRow('文字输入方式', inputMode, { indicator: inputInd, hint: '识别出的文字怎样写进当前应用' }),
    settingRow('语音键的用法', hotkeyMode.control, { indicator: hotkeyMode.ind })));

  // Hotkeys.
  const keysCard = card('快捷键');
  const allCaps = [];
  // A recording still waiting for a key ends when another section is shown.
  window.addEventListener('vk:section-shown', ({ detail }) => {
    if (detail !== 'dictation') for (const c of allCaps) { c.cancel?.(); c.dismiss(); }
  });
  for (const h of HOTKEYS) {
    const ind = indicator();
    // The patch that gives this function `text` on the view `settings`, asking
    // first when another function holds it; null when the user keeps the old one.
    const patchFor = async (settings, text) => {
      const conflict = text === '' ? null : hotkeyConflict(settings, h, text);
      if (!conflict) return { [h.key]: text };
      const choice = await caps.ask(conflict.text, conflict.choices);
      return choice === 'move' ? { [conflict.holder.key]: '', [h.key]: text } : null;
    };
    const caps = keyCaps(h.label, {
      optional: h.optional,
      record: recordHotkey(vk, ind),
      onChange: async (text) => {
        // The core refuses a key another function holds as stored now; this
        // page's view may be older (another window's change still on its
        // way), so a refusal is asked again on the stored view, once.
        let settings = store.current;
        for (let attempt = 0; ; attempt += 1) {
          const patch = await patchFor(settings, text);
          if (!patch) { ind.saved('未更改'); return undefined; }
          ind.saving();
          try {
            const view = await store.patch(patch);
            ind.saved();
            return view;
          } catch (e) {
            const fresh = e?.code === 'hotkey_failed' && attempt === 0 ? await store.reload().catch(() => null) : null;
            if (!fresh) { ind.error(e); return undefined; }
            ind.clear();
            settings = fresh;
          }
        }
      },
    });
    allCaps.push(caps);
    updaters.push((s) => { caps.value = s[h.key]; });
    keysCard.append(settingRow(h.label, caps, { indicator: ind, hint: h.hint }));
  }
  section.append(keysCard);

  // Recording.
  const enter = bound('enter_stops_recording', (save) => toggle('按回车键结束听写', save));
  const durationInd = indicator();
  const duration = numberField('最长录音时间', { ...DURATION, unit: '秒' },
    (n) => saveWith(durationInd, () => store.patch({ max_recording_duration_secs: n })),
    (text) => durationInd.error(text));
  updaters.push((s) => { duration.value = s.max_recording_duration_secs; });
  section.append(card('录音',
    settingRow('按回车键结束听写', enter.control, { indicator: enter.ind, hint: '听写中按回车：停止录音并把文字发出' }),
    settingRow('最长录音时间', duration, { indicator: durationInd, hint: `${DURATION.min} 到 ${DURATION.max} 秒，到时自动结束` })));

  // Correction.
  const correctionInd = indicator();
  const correction = segmented('识别结果的整理方式', CORRECTION_MODES, (mode) => saveWith(correctionInd, async () => {
    await vk.invoke('set_correction_mode', { mode });
    await store.reload();
  }));
  const styleInd = indicator();
  const style = el('textarea', { rows: '3', 'aria-label': '自定义风格说明', placeholder: '例如：语气正式，使用书面语，去掉重复的词。' });
  style.addEventListener('change', () => saveWith(styleInd, () => store.patch({ custom_style_description: style.value })));
  const styleRow = settingRow('自定义风格说明', style, { indicator: styleInd });
  updaters.push((s) => {
    styleRow.hidden = s.correction_mode !== 'custom';
    if (document.activeElement !== style) style.value = s.custom_style_description ?? '';
  });
  section.append(card('整理', settingRow('识别结果的整理方式', correction, { indicator: correctionInd }), styleRow));
  vk.invoke('get_correction_mode').then((mode) => { correction.value = mode; }, (e) => correctionInd.error(e));
  vk.invoke('get_input_mode').then((mode) => { inputMode.value = mode; }, (e) => inputInd.error(e));
  updaters.push((s) => { correction.value = s.correction_mode; inputMode.value = s.input_mode; });

  // Clean-up rules, saved whole with save_post_process_settings_command.
  let cleanup = null;
  let ruleLines = { rows: [], other: [] };
  const cleanupInd = indicator();
  // One save at a time, in the order they were made, each over the record the
  // one before it answered: two saves in flight at once could be handled in
  // either order, and the earlier one's record would then win.
  let cleanupSaves = Promise.resolve();
  const saveCleanup = (change) => {
    if (!cleanup) return undefined;
    cleanupSaves = cleanupSaves.then(() => saveWith(cleanupInd, async () => {
      cleanup = await vk.invoke('save_post_process_settings_command', { settings: { ...cleanup, ...change } });
      showCleanup();
    }));
    return cleanupSaves;
  };
  const switches = CLEANUP_SWITCHES.map((s) => {
    const sw = toggle(s.label, (on) => saveCleanup({ [s.key]: on }));
    return { ...s, sw };
  });
  const punctuation = segmented('标点风格', PUNCTUATION_STYLES, (v) => saveCleanup({ punctuation_style: v }));
  const fillers = el('textarea', { rows: '3', 'aria-label': '口头语（每行一个）' });
  fillers.addEventListener('change', () => saveCleanup({ filler_words_text: fillers.value }));
  const rules = el('div', { class: 'rules', role: 'list', 'aria-label': '替换规则' });
  const addRule = button('添加规则');
  const saveRules = () => saveCleanup({ replacement_rules_text: rulesText(readRows(), ruleLines.other) });
  const readRows = () => [...rules.querySelectorAll('.rule')].map((r) => ({
    from: r.querySelector('[data-part="from"]').value, to: r.querySelector('[data-part="to"]').value }));
  const ruleRow = (rule, n) => {
    const from = el('input', { type: 'text', 'data-part': 'from', value: rule.from, 'aria-label': `第 ${n} 条规则：原文` });
    const to = el('input', { type: 'text', 'data-part': 'to', value: rule.to, 'aria-label': `第 ${n} 条规则：替换为` });
    const remove = button('删除', { class: 'link', 'aria-label': `删除第 ${n} 条规则` });
    const row = el('div', { class: 'rule', role: 'listitem' }, from, el('span', { 'aria-hidden': 'true' }, '→'), to, remove);
    from.value = rule.from;
    to.value = rule.to;
    for (const input of [from, to]) input.addEventListener('change', () => { if (from.value.trim() !== '') saveRules(); });
    remove.addEventListener('click', () => { row.remove(); saveRules(); });
    return row;
  };
  const drawRules = () => {
    rules.replaceChildren(...ruleLines.rows.map((r, i) => ruleRow(r, i + 1)));
    if (ruleLines.rows.length === 0) rules.append(el('p', { class: 'muted small' }, '还没有规则。比如把“威尔康”替换为“Vellumkey”。'));
  };
  addRule.addEventListener('click', () => {
    rules.querySelector('p')?.remove();
    const row = ruleRow({ from: '', to: '' }, rules.querySelectorAll('.rule').length + 1);
    rules.append(row);
    row.querySelector('input').focus();
  });
  function showCleanup() {
    for (const s of switches) s.sw.value = cleanup[s.key];
    punctuation.value = cleanup.punctuation_style;
    if (document.activeElement !== fillers) fillers.value = cleanup.filler_words_text;
    ruleLines = parseRules(cleanup.replacement_rules_text);
    if (!rules.contains(document.activeElement)) drawRules();
  }
  const cleanupCard = card('清理规则',
    el('p', { class: 'muted small' }, '识别完成后，按这些规则整理文字。', cleanupInd.node),
    ...switches.map((s) => settingRow(s.label, s.sw, { hint: s.hint })),
    settingRow('口头语', fillers, { hint: '每行一个' }),
    settingRow('标点风格', punctuation),
    el('h3', {}, '替换规则'), rules, el('div', { class: 'actions' }, addRule));
  section.append(cleanupCard);
  vk.invoke('get_post_process_settings').then((s) => { cleanup = s; showCleanup(); }, (e) => cleanupInd.error(e));

  store.subscribe((s) => {
    for (const u of updaters) u(s);
    if (s.post_process && cleanup && JSON.stringify(s.post_process) !== JSON.stringify(cleanup)) {
      cleanup = s.post_process;
      showCleanup();
    }
  });
  return section;
}
