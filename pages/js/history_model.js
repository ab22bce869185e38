// The history view's rules that need no page: what the commands are asked,
// which activity replies are accepted, and the date range the user picked.

export const PAGE_LIMIT = 50;
export const ACTIVITY_BINS = 8;
export const COPIED_MARK_MS = 1200;
export const EXPORT_DEFAULT_NAME = 'vellum-key-history.json';
const DAY_MS = 24 * 60 * 60 * 1000;

// The arguments of get_history_page: the first page without a cursor, later
// ones after the previous page's next_cursor; a range only with both ends.
export function pageRequest(cursor, range) {
  const args = { limit: PAGE_LIMIT, cursor: cursor ?? null };
  if (range) { args.startMs = range.startMs; args.endMs = range.endMs; }
  return args;
}

// Local midnight of a "YYYY-MM-DD" input value, in milliseconds; undefined when
// it is not such a date.
function localMidnight(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(value ?? ''));
  if (!m) return undefined;
  const at = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
  return Number.isFinite(at) ? at : undefined;
}

// The range [from's midnight, the midnight after `to`), or null unless both
// dates are given and the end lies after the start.
export function rangeOf(from, to) {
  const start = localMidnight(from);
  const last = localMidnight(to);
  if (start === undefined || last === undefined) return null;
  const end = new Date(last + DAY_MS + 12 * 60 * 60 * 1000);  // safe across a summer-time change
  end.setHours(0, 0, 0, 0);
  return end.getTime() > start ? { startMs: start, endMs: end.getTime() } : null;
}

// The day containing `now`, for the chart when no range is picked.
export function todayRange(now) {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  const end = new Date(start.getTime() + DAY_MS + 12 * 60 * 60 * 1000);
  end.setHours(0, 0, 0, 0);
  return { startMs: start.getTime(), endMs: end.getTime() };
}

// The `count` local dates ("YYYY-MM-DD") that end with the day of `now`, oldest first.
export function lastDays(now, count) {
  const pad = (n) => String(n).padStart(2, '0');
  const day = new Date(now);
  day.setHours(12, 0, 0, 0);  // noon: a summer-time change never skips or repeats a date
  const out = [];
  for (let i = 0; i < count; i += 1) {
    out.unshift(`${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`);
    day.setDate(day.getDate() - 1);
  }
  return out;
}

// Only a whole day in exactly ACTIVITY_BINS non-negative integer sums is drawn.
export function activityAccepted(reply) {
  return reply !== null && typeof reply === 'object'
    && reply.start_hour === 0 && reply.end_hour === 24
    && Array.isArray(reply.words) && reply.words.length === ACTIVITY_BINS
    && reply.words.every((w) => Number.isInteger(w) && w >= 0);
}

// The list after a page arrived: the first page replaces, later ones append.
export function withPage(list, page, append) {
  return {
    items: append ? [...list.items, ...page.items] : [...page.items],
    nextCursor: page.has_more ? page.next_cursor : null,
    hasMore: page.has_more === true,
    total: page.total_count,
  };
}

export const EMPTY_LIST = Object.freeze({ items: [], nextCursor: null, hasMore: false, total: 0 });
