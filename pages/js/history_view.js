// The main page's history: the stored transcripts newest first, loaded page by
// page, with an activity chart of the day (or the picked range), the daily
// totals, and delete, clear, export and copy. "history-changed" marks the list
// stale (reloaded at once while the page is visible, else when it is shown
// again) and reloads the chart; "daily-stats-updated" reloads the totals; the
// chart and the totals are reloaded whenever the window regains focus.
import {
  ACTIVITY_BINS, COPIED_MARK_MS, EMPTY_LIST, EXPORT_DEFAULT_NAME,
  activityAccepted, pageRequest, rangeOf, todayRange, withPage,
} from './history_model.js';
import { errorText } from './settings_view.js';
import { el } from './dom.js';

function timeText(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function startHistory({
  root = document.getElementById('app'), vk = window.__VK__,
  confirmAction = (text) => window.confirm(text), now = () => Date.now(),
} = {}) {
  const v = {
    section: el('section', { id: 'history' }),
    from: el('input', { type: 'date', id: 'history-from' }),
    to: el('input', { type: 'date', id: 'history-to' }),
    total: el('span', { id: 'history-total' }, '0'),
    chart: el('ol', { id: 'history-activity' }),
    daily: el('ul', { id: 'history-daily' }),
    list: el('ul', { id: 'history-list' }),
    more: el('button', { type: 'button', id: 'history-more', hidden: '' }, '加载更多'),
    clear: el('button', { type: 'button', id: 'history-clear', hidden: '' }, '清空历史'),
    exportButton: el('button', { type: 'button', id: 'history-export', hidden: '' }, '导出'),
    status: el('p', { id: 'history-status', role: 'status' }),
  };
  v.section.append(
    el('h2', {}, '历史记录 (', v.total, ')'),
    el('p', {}, '日期范围 ', v.from, ' – ', v.to),
    el('h3', {}, '今日活动'), v.chart, el('h3', {}, '每日统计'), v.daily,
    el('p', {}, v.clear, ' ', v.exportButton), v.status, v.list, v.more);
  root.append(v.section);

  let list = EMPTY_LIST;
  let stale = false;
  let generation = 0;  // a reload started later wins over pages still arriving
  const range = () => rangeOf(v.from.value, v.to.value);
  const say = (text) => { v.status.textContent = text; };

  function renderList() {
    v.total.textContent = String(list.total);
    v.list.replaceChildren(...list.items.map((entry) => {
      const copy = el('button', { type: 'button', 'data-action': 'copy' }, '复制');
      const remove = el('button', { type: 'button', 'data-action': 'delete' }, '删除');
      const item = el('li', { 'data-id': String(entry.id) },
        el('time', {}, timeText(entry.created_at)), ' ', el('span', { class: 'history-text' }, entry.text),
        ' ', el('small', {}, `${entry.word_count} 字`), ' ', copy, ' ', remove);
      copy.addEventListener('click', () => copyEntry(item, entry));
      remove.addEventListener('click', () => deleteEntry(entry));
      return item;
    }));
    v.more.hidden = !list.hasMore;
    v.clear.hidden = list.items.length === 0;
    v.exportButton.hidden = list.total === 0;
    document.body.dataset.historyLoaded = String(generation);
  }

  async function loadFirst() {
    const mine = ++generation;
    stale = false;
    try {
      const page = await vk.invoke('get_history_page', pageRequest(null, range()));
      if (mine !== generation) return;
      list = withPage(list, page, false);
      renderList();
    } catch (e) { say(errorText(e)); }
  }

  async function loadMore() {
    if (!list.hasMore) return;
    const mine = generation;
    try {
      const page = await vk.invoke('get_history_page', pageRequest(list.nextCursor, range()));
      if (mine !== generation) return;
      list = withPage(list, page, true);
      renderList();
    } catch (e) { say(errorText(e)); }
  }

  async function loadActivity() {
    const { startMs, endMs } = range() ?? todayRange(now());
    try {
      const reply = await vk.invoke('get_history_activity', { startMs, endMs, bins: ACTIVITY_BINS });
      if (!activityAccepted(reply)) return;
      v.chart.replaceChildren(...reply.words.map((words, bin) =>
        el('li', { 'data-bin': String(bin), 'data-words': String(words) }, `${bin * 3}:00 ${words}`)));
    } catch (e) { say(errorText(e)); }
  }

  async function loadDaily() {
    try {
      const days = await vk.invoke('get_daily_stats');
      v.daily.replaceChildren(...days.map((d) =>
        el('li', { 'data-date': d.date }, `${d.date}: ${d.entry_count} 条, ${d.total_words} 字`)));
    } catch (e) { say(errorText(e)); }
  }

  async function copyEntry(item, entry) {
    try {
      await vk.invoke('copy_text_to_clipboard', { text: entry.text });
      item.dataset.copied = 'true';
      setTimeout(() => { delete item.dataset.copied; }, COPIED_MARK_MS);
    } catch (e) { say(errorText(e)); }
  }

  async function deleteEntry(entry) {
    if (!confirmAction('删除这条记录？')) return;
    try {
      const result = await vk.invoke('delete_history_entry', { id: entry.id });
      if (result.affected_count > 0) {
        list = { ...list, items: list.items.filter((e) => e.id !== entry.id), total: result.total_count };
        renderList();
      }
    } catch (e) { say(errorText(e)); }
  }

  v.clear.addEventListener('click', async () => {
    if (list.items.length === 0 || !confirmAction('清空全部历史记录？')) return;
    try {
      await vk.invoke('clear_history');
      list = EMPTY_LIST;
      renderList();
    } catch (e) { say(errorText(e)); }
  });

  v.exportButton.addEventListener('click', async () => {
    if (list.total === 0) return;
    try {
      const path = await vk.invoke('plugin:dialog|save', {
        options: { defaultPath: EXPORT_DEFAULT_NAME, filters: [{ name: 'JSON', extensions: ['json'] }] } });
      if (typeof path !== 'string') return;
      const saved = await vk.invoke('export_history', { path });
      say(`已导出到 ${saved}`);
    } catch (e) { say(errorText(e)); }
  });

  v.more.addEventListener('click', loadMore);
  for (const input of [v.from, v.to]) {
    input.addEventListener('change', () => { loadFirst(); loadActivity(); });
  }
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
  return v;
}

