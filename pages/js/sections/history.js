// 历史: the stored transcripts newest first, loaded page by page and searched
// by a date range, with copy, delete, clear and export; the day's activity (or
// the picked range's) as a bar chart by hour and the daily totals as a chart.
// "history-changed" marks the list stale (reloaded at once while the page is
// visible, else when it is shown again) and reloads the chart;
// "daily-stats-updated" reloads the totals; the chart and the totals are
// reloaded whenever the window regains focus. A list that cannot be read says
// so and why, never that there is nothing.
import { el, errorText, timeText } from '../dom.js';
import { button, card, focusFirst, progress, redrawKeepingFocus } from '../controls.js';
import { barChart } from '../chart.js';
import {
  ACTIVITY_BINS, COPIED_MARK_MS, EMPTY_LIST, EXPORT_DEFAULT_NAME,
  activityAccepted, lastDays, pageRequest, rangeOf, todayRange, withPage,
} from '../history_model.js';

// The daily chart shows this many latest days.
const DAILY_DAYS = 14;

export function start(panel, {
  vk = window.__VK__, confirmAction = (text) => window.confirm(text), now = () => Date.now(),
} = {}) {
  const from = el('input', { type: 'date', 'aria-label': '开始日期' });
  const to = el('input', { type: 'date', 'aria-label': '结束日期' });
  const clearRange = button('显示全部', { class: 'link' });
  const total = el('span', { id: 'history-total' }, '0');
  const activityTitle = el('h3', {}, '今日活动（每 3 小时的字数）');
  const activity = el('div', { id: 'history-activity' });
  const daily = el('div', { id: 'history-daily' });
  const list = el('ul', { class: 'history-list', 'aria-label': '历史记录' });
  const count = el('span', {}, '共 ', total, ' 条');
  const empty = el('p', { class: 'muted' }, '还没有历史记录。');
  const more = button('加载更多', { hidden: true });
  const clear = button('清空历史', { class: 'danger', hidden: true });
  const exportButton = button('导出…', { hidden: true });
  const exporting = progress('导出历史');
  const status = el('p', { class: 'status-line', role: 'status' });
  const section = el('section', { id: 'history' },
    el('h1', {}, '历史'),
    card('活动', activityTitle, activity, el('h3', {}, `每日统计（最近 ${DAILY_DAYS} 天的字数）`), daily),
    card('记录',
      el('div', { class: 'actions' }, el('span', {}, '日期范围'), from, el('span', { 'aria-hidden': 'true' }, '–'), to, clearRange),
      el('div', { class: 'actions' }, count, clear, exportButton),
      exporting.node, status, list, empty, more));
  panel.append(section);

  let entries = EMPTY_LIST;
  // Why the list could not be read, while it cannot: then nothing says how
  // many entries there are or that there are none.
  let unreadable = null;
  let stale = false;
  let generation = 0;  // a reload started later wins over pages still arriving
  const range = () => rangeOf(from.value, to.value);
  const say = (text) => { status.textContent = text; };

  function renderList() {
    total.textContent = String(entries.total);
    count.hidden = unreadable !== null;
    // A deleted entry's focus goes to the next entry's control, else the previous one's.
    redrawKeepingFocus(list, () => list.replaceChildren(...entries.items.map((entry) => {
      const copy = button('复制', { 'aria-label': `复制：${entry.text.slice(0, 40)}` });
      const remove = button('删除', { class: 'link', 'aria-label': `删除：${entry.text.slice(0, 40)}` });
      const item = el('li', { 'data-id': String(entry.id), 'data-key': String(entry.id) },
        el('time', {}, timeText(entry.created_at)), el('span', { class: 'history-text' }, entry.text),
        el('small', { class: 'muted' }, `${entry.word_count} 字`), copy, remove);
      copy.addEventListener('click', () => copyEntry(item, entry));
      remove.addEventListener('click', () => deleteEntry(entry));
      return item;
    })), more, clearRange);
    empty.hidden = unreadable === null && entries.items.length > 0;
    if (unreadable !== null) empty.textContent = `无法读取历史记录：${unreadable}`;
    else empty.textContent = range() ? '这段日期里没有记录。' : '还没有历史记录。';
    more.hidden = !entries.hasMore;
    clear.hidden = entries.items.length === 0;
    exportButton.hidden = entries.total === 0;
    document.body.dataset.historyLoaded = String(generation);
  }

  async function loadFirst() {
    const mine = ++generation;
    stale = false;
    try {
      const page = await vk.invoke('get_history_page', pageRequest(null, range()));
      if (mine !== generation) return;
      entries = withPage(entries, page, false);
      unreadable = null;
      renderList();
    } catch (e) {
      if (mine !== generation) return;
      entries = EMPTY_LIST;
      unreadable = errorText(e);
      renderList();
    }
  }

  async function loadMore() {
    if (!entries.hasMore) return;
    const mine = generation;
    const focused = document.activeElement === more;
    try {
      const page = await vk.invoke('get_history_page', pageRequest(entries.nextCursor, range()));
      if (mine !== generation) return;
      const first = entries.items.length;
      entries = withPage(entries, page, true);
      renderList();
      // All loaded, 加载更多 goes: the focus to the first entry it brought.
      const lost = [more, document.body].includes(document.activeElement);
      if (focused && lost && more.hidden) focusFirst(list.children[first]?.querySelector('button'), clearRange);
    } catch (e) { say(errorText(e)); }
  }

  async function loadActivity() {
    const picked = range();
    const { startMs, endMs } = picked ?? todayRange(now());
    activityTitle.textContent = picked ? '所选日期的活动（每 3 小时的字数）' : '今日活动（每 3 小时的字数）';
    try {
      const reply = await vk.invoke('get_history_activity', { startMs, endMs, bins: ACTIVITY_BINS });
      if (!activityAccepted(reply)) return;
      const span = 24 / ACTIVITY_BINS;
      activity.replaceChildren(barChart('按小时的字数', reply.words.map((words, bin) => ({
        label: `${bin * span}时`, value: words, title: `${bin * span}:00–${(bin + 1) * span}:00 ${words} 字` }))));
      activity.dataset.bins = String(reply.words.length);
    } catch (e) { say(errorText(e)); }
  }

  async function loadDaily() {
    try {
      const days = await vk.invoke('get_daily_stats');
      // Every one of the last days is drawn, a day without entries as an empty bar.
      const byDate = new Map(days.map((d) => [d.date, d]));
      const shown = lastDays(now(), DAILY_DAYS).map((date) => byDate.get(date) ?? { date, entry_count: 0, total_words: 0 });
      daily.dataset.days = String(days.length);
      daily.dataset.entries = String(days.reduce((n, d) => n + d.entry_count, 0));
      daily.replaceChildren(days.length === 0 ? el('p', { class: 'muted small' }, '还没有统计。')
        : barChart('每日字数', shown.map((d) => ({ label: d.date.slice(5), value: d.total_words,
          title: `${d.date}：${d.entry_count} 条，${d.total_words} 字` }))));
    } catch (e) { say(errorText(e)); }
  }

  async function copyEntry(item, entry) {
    try {
      await vk.invoke('copy_text_to_clipboard', { text: entry.text });
      item.dataset.copied = 'true';
      say('已复制');
      setTimeout(() => { delete item.dataset.copied; }, COPIED_MARK_MS);
    } catch (e) { say(errorText(e)); }
  }

  async function deleteEntry(entry) {
    if (!confirmAction('删除这条记录？')) return;
    try {
      const result = await vk.invoke('delete_history_entry', { id: entry.id });
      if (result.affected_count > 0) {
        entries = { ...entries, items: entries.items.filter((e) => e.id !== entry.id), total: result.total_count };
        renderList();
      }
    } catch (e) { say(errorText(e)); }
  }

  clear.addEventListener('click', async () => {
    if (entries.items.length === 0 || !confirmAction('清空全部历史记录？')) return;
    // Asked before the reply: the reload that the clearing itself brings may
    // have hidden 清空历史, and dropped the focus, by the time it comes.
    const focused = document.activeElement === clear;
    try {
      await vk.invoke('clear_history');
      entries = EMPTY_LIST;
      renderList();
      if (focused && [clear, document.body].includes(document.activeElement)) focusFirst(clearRange);
    } catch (e) { say(errorText(e)); }
  });

  exportButton.addEventListener('click', async () => {
    if (entries.total === 0) return;
    try {
      const path = await vk.invoke('plugin:dialog|save', {
        options: { title: '导出历史记录', defaultPath: EXPORT_DEFAULT_NAME, filters: [{ name: 'JSON', extensions: ['json'] }] } });
      if (typeof path !== 'string') return;
      exportButton.disabled = true;
      exporting.show(null, '正在导出…');
      const saved = await vk.invoke('export_history', { path });
      say(`已导出到 ${saved}`);
    } catch (e) {
      say(errorText(e));
    } finally {
      exporting.hide();
      exportButton.disabled = false;
    }
  });

  more.addEventListener('click', loadMore);
  for (const input of [from, to]) {
    input.addEventListener('change', () => {
      const partial = (from.value === '') !== (to.value === '');
      say(partial ? '请选择开始和结束日期' : '');
      loadFirst();
      loadActivity();
    });
  }
  clearRange.addEventListener('click', () => { from.value = ''; to.value = ''; say(''); loadFirst(); loadActivity(); });
  vk.listen('history-changed', () => {
    stale = true;
    if (document.visibilityState === 'visible') loadFirst();
    loadActivity();
  });
  vk.listen('daily-stats-updated', () => loadDaily());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && stale) loadFirst();
  });
  window.addEventListener('focus', () => {
    if (stale) loadFirst();
    loadActivity();
    loadDaily();
  });

  loadFirst();
  loadActivity();
  loadDaily();
  return section;
}
