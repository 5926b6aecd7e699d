import type { ChatMessage } from './types';

export const placeholderPrefix = 'pending-send-';

export function clampProgress(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
}

// A file still pending, running or paused may not be deleted, nor its conversation or device.
export function isDeleteLocked(message: ChatMessage): boolean {
  return (
    message.file_type !== 'text' &&
    (message.status === 'pending' || message.status === 'transferring' || message.status === 'paused')
  );
}

const hasProgress = (m: ChatMessage) => typeof m.progress === 'number' && Number.isFinite(m.progress);

// Shown progress never goes down, except when a failed or canceled transfer starts over. The new
// version itself is answered when its progress stands, so that a list merged with an unchanged
// answer holds the answer's own entries (and compares equal to it entry by entry at once).
export function mergeProgress(old: ChatMessage, next: ChatMessage): ChatMessage {
  if (next.status === 'pending' && (old.status === 'failed' || old.status === 'canceled')) return next;
  if (!hasProgress(old) && !hasProgress(next)) return next;
  const progress = next.status === 'completed' ? 100 : Math.max(old.progress ?? 0, next.progress ?? 0);
  return next.progress === progress ? next : { ...next, progress };
}

export const finalStatuses: ReadonlySet<string> = new Set(['completed', 'failed', 'canceled']);
const isRunningStatus = (status: string) => status === 'transferring' || status === 'pending';

// Whether a report may replace what a message shows: a final status stays, except that a failed
// or canceled transfer starts over as "pending" (a retry).
export function movesBackFromFinal(shown: ChatMessage, next: ChatMessage): boolean {
  if (!finalStatuses.has(shown.status) || finalStatuses.has(next.status)) return false;
  return !(next.status === 'pending' && (shown.status === 'failed' || shown.status === 'canceled'));
}

// The mark of a transfer paused here: "asked" while the back end has not yet shown the pause
// (its reports of a running transfer are older than the press), "held" once it has, by reporting
// it paused or by answering the pause command.
export type PauseMark = 'asked' | 'held';
export type PauseMarks = Map<string, PauseMark>;

// A transfer the user paused here keeps showing "paused" while the back end still reports it
// running from before the press. A final status ends the mark; so does a report of a running
// transfer after the back end has held the pause: the transfer was resumed (here or by the peer).
export function applyPausedOverride(
  message: ChatMessage,
  marks: PauseMarks,
  current: ChatMessage | undefined,
): ChatMessage {
  const mark = marks.get(message.message_id);
  if (!mark) return message;
  if (finalStatuses.has(message.status)) {
    marks.delete(message.message_id);
    return message;
  }
  if (message.status === 'paused') {
    marks.set(message.message_id, 'held');
    return message;
  }
  if (!isRunningStatus(message.status)) return message;
  if (mark === 'held') {
    marks.delete(message.message_id);
    return message;
  }
  return {
    ...message,
    status: 'paused',
    progress: Math.max(current?.progress ?? 0, message.progress ?? 0),
    speed: null,
    error: current?.error ? current.error : message.error,
  };
}

// Where each id stands in a list, so that an event into a long conversation finds its entry
// without a walk through it. A list made from another by changing entries in place or adding
// some at its end shares the other's table (the places of the ids both hold are the same); a
// place is checked against the list before it is believed, and a miss that could be stale is
// looked up the long way.
const places = new WeakMap<readonly ChatMessage[], Map<string, number>>();

function placesOf(list: readonly ChatMessage[]): Map<string, number> {
  let table = places.get(list);
  if (!table) {
    table = new Map();
    for (let i = 0; i < list.length; i += 1) if (!table.has(list[i].message_id)) table.set(list[i].message_id, i);
    places.set(list, table);
  }
  return table;
}

// The index of the first entry of `list` with that id, or -1.
export function indexOfMessage(list: readonly ChatMessage[], messageId: string): number {
  const at = placesOf(list).get(messageId);
  if (at === undefined) return -1;
  if (at < list.length && list[at].message_id === messageId) return at;
  return list.findIndex((m) => m.message_id === messageId);
}

// What a conversation shows about its list as a whole: how many files are still open (a delete
// lock), running and waiting.
export interface ListSummary {
  locked: number;
  transferring: number;
  waiting: number;
}

const summaries = new WeakMap<readonly ChatMessage[], ListSummary>();

function addToSummary(summary: ListSummary, message: ChatMessage, sign: 1 | -1): ListSummary {
  return {
    locked: summary.locked + (isDeleteLocked(message) ? sign : 0),
    transferring: summary.transferring + (message.status === 'transferring' ? sign : 0),
    waiting: summary.waiting + (message.status === 'pending' ? sign : 0),
  };
}

// One pass over a list the first time it is asked for; a list an event made from a summed one
// is summed from the entry that changed.
export function summaryOf(list: readonly ChatMessage[]): ListSummary {
  let summary = summaries.get(list);
  if (!summary) {
    summary = { locked: 0, transferring: 0, waiting: 0 };
    for (const m of list) summary = addToSummary(summary, m, 1);
    summaries.set(list, summary);
  }
  return summary;
}

// The list in time order (oldest first): the list itself when its times never decrease, else a
// sorted copy in which equal times keep the list's order. The copy is made once per list; the
// list an event makes from one whose order is known gets its own order from it by one insertion
// or replacement, never by sorting the whole conversation again (events of texts in flight
// together may come in another order than their times).
const orders = new WeakMap<readonly ChatMessage[], ChatMessage[]>();

export function orderedMessages(list: readonly ChatMessage[]): ChatMessage[] {
  let ordered = orders.get(list);
  if (!ordered) {
    ordered = list as ChatMessage[];
    for (let i = 1; i < list.length; i += 1) {
      if (list[i].timestamp < list[i - 1].timestamp) {
        ordered = [...list].sort((a, b) => a.timestamp - b.timestamp);
        break;
      }
    }
    orders.set(list, ordered);
  }
  return ordered;
}

// The first place in an ordered list whose time is later than `timestamp`.
function placeAfter(ordered: readonly ChatMessage[], timestamp: number): number {
  let low = 0;
  let high = ordered.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (ordered[mid].timestamp <= timestamp) low = mid + 1;
    else high = mid;
  }
  return low;
}

// The changes a run of events makes to a list, made on one copy of it: the events of a burst
// cost one copy of a long conversation between them, not one each. The copy keeps the places,
// the summary and the time order of the list it was made from, each brought up to date by the
// entry that changed, while its changes are entries replaced in place and entries added at its
// end; anything else (an entry taken out) leaves them to be worked out anew.
export interface ListEdit {
  // The first entry with that id, as the events so far left it.
  find(messageId: string): ChatMessage | undefined;
  // An event's message: it replaces the entry of its id or is added at the end, and a send that
  // the back end stored takes the placeholders out. A report that would move a message back from
  // a final status it shows is an older one and changes nothing.
  merge(message: ChatMessage): void;
  remove(messageId: string): void;
  // The list the changes made (the list itself when there were none); no change after it.
  result(): ChatMessage[];
}

type Order = 'itself' | { list: ChatMessage[]; copied: boolean } | undefined;

export function editList(list: readonly ChatMessage[] | undefined): ListEdit {
  const before = (list ?? []) as ChatMessage[];
  let next: ChatMessage[] | null = null;
  // Where each id stands in the list being made: the table of `before` as long as every change
  // is in place or at the end, else one made for `next` when it is first needed.
  let table: Map<string, number> | null = placesOf(before);
  let summary = summaries.get(before);
  const known = orders.get(before);
  let order: Order = known === undefined ? undefined : known === before ? 'itself' : { list: known, copied: false };

  const current = () => next ?? before;
  const copy = () => (next ??= before.slice());
  const forgetViews = () => {
    table = null;
    summary = undefined;
    order = undefined;
  };
  const indexOf = (messageId: string) => {
    const entries = current();
    if (!table) {
      table = new Map();
      for (let i = 0; i < entries.length; i += 1) if (!table.has(entries[i].message_id)) table.set(entries[i].message_id, i);
    }
    const at = table.get(messageId);
    if (at === undefined) return -1;
    if (at < entries.length && entries[at].message_id === messageId) return at;
    return entries.findIndex((m) => m.message_id === messageId);
  };

  // The time order after `entry` replaced `old` (or, without one, was added at the end): by one
  // replacement or insertion into the order known, never by sorting the whole conversation.
  const carryOrder = (old: ChatMessage | undefined, entry: ChatMessage, entries: ChatMessage[]) => {
    if (order === undefined) return;
    if (old && old.timestamp !== entry.timestamp) {
      order = undefined;
      return;
    }
    if (order === 'itself') {
      const last = entries.length - 1;
      if (old || last === 0 || entries[last - 1].timestamp <= entry.timestamp) return;
      const ordered = entries.slice(0, last);
      ordered.splice(placeAfter(ordered, entry.timestamp), 0, entry);
      order = { list: ordered, copied: true };
      return;
    }
    if (!order.copied) order = { list: order.list.slice(), copied: true };
    const ordered = order.list;
    if (!old) {
      ordered.splice(placeAfter(ordered, entry.timestamp), 0, entry);
      return;
    }
    // Among the entries of its time, the very entry it replaces.
    let at = placeAfter(ordered, old.timestamp) - 1;
    while (at >= 0 && ordered[at] !== old) at -= 1;
    if (at < 0) order = undefined;
    else ordered[at] = entry;
  };

  return {
    find(messageId) {
      const at = indexOf(messageId);
      return at < 0 ? undefined : current()[at];
    },
    merge(message) {
      const isPlaceholder = (m: ChatMessage) => m.message_id.startsWith(placeholderPrefix);
      if (message.direction === 'send' && !isPlaceholder(message) && current().some(isPlaceholder)) {
        next = current().filter((m) => !isPlaceholder(m));
        forgetViews();
      }
      const at = indexOf(message.message_id);
      const old = at < 0 ? undefined : current()[at];
      if (old && movesBackFromFinal(old, message)) return;
      const entries = copy();
      const entry = old ? mergeProgress(old, message) : message;
      if (old) entries[at] = entry;
      else {
        entries.push(entry);
        if (table && !table.has(entry.message_id)) table.set(entry.message_id, entries.length - 1);
      }
      if (summary) summary = addToSummary(old ? addToSummary(summary, old, -1) : summary, entry, 1);
      carryOrder(old, entry, entries);
    },
    remove(messageId) {
      next = current().filter((m) => m.message_id !== messageId);
      forgetViews();
    },
    result() {
      if (!next) return before;
      if (table) places.set(next, table);
      if (summary) summaries.set(next, summary);
      if (order !== undefined) orders.set(next, order === 'itself' ? next : order.list);
      return next;
    },
  };
}

export function mergeEventMessage(list: readonly ChatMessage[] | undefined, message: ChatMessage): ChatMessage[] {
  const edit = editList(list);
  edit.merge(message);
  return edit.result();
}

export function setOptimisticStatus(list: readonly ChatMessage[], messageId: string, status: string): ChatMessage[] {
  const index = list.findIndex((m) => m.message_id === messageId);
  if (index < 0) return [...list];
  const next = [...list];
  const entry = next[index];
  next[index] = {
    ...entry,
    status,
    progress: status === 'pending' ? 0 : entry.progress,
    speed: null,
    error: status === 'transferring' || status === 'paused' ? null : entry.error,
  };
  return next;
}

const messageFields: ReadonlyArray<keyof ChatMessage> = [
  'message_id', 'device_id', 'file_id', 'file_name', 'file_size', 'file_type', 'direction', 'status',
  'timestamp', 'thumbnail', 'progress', 'speed', 'error', 'file_path',
];

// Absent and null optional fields count as equal, so a refresh that brings nothing redraws nothing.
// The same entry object is equal without looking at its fields.
export function sameMessages(a: readonly ChatMessage[], b: readonly ChatMessage[]): boolean {
  if (a === b) return true;
  return (
    a.length === b.length &&
    a.every((m, i) => m === b[i] || messageFields.every((field) => (m[field] ?? null) === (b[i][field] ?? null)))
  );
}

const stringFields = ['message_id', 'device_id', 'file_id', 'file_name', 'file_type', 'direction', 'status'] as const;

// Payloads come from the host as JSON text; anything that is not a message is not one.
export function asChatMessage(value: unknown): ChatMessage | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (!stringFields.every((key) => typeof record[key] === 'string')) return null;
  if (typeof record.file_size !== 'number' || typeof record.timestamp !== 'number') return null;
  return record as unknown as ChatMessage;
}

// How long a running transfer may report no progress before its speed no longer holds: twice
// the time one round of chunk uploads takes at that speed (progress is reported as chunks
// end), at least 5 s and at most a minute. The rounds are the back end's chunk plan: a file up
// to 1 MiB in one piece, up to 64,000,000 bytes three 4 MiB chunks at once, above two of 8 MiB.
// The back end stops reporting the speed after the same time.
export const stalledAfterLimits = { least: 5_000, most: 60_000 };

export function stalledAfterMs(speed: number, fileSize: number): number {
  const mib = 1_048_576;
  const round = fileSize <= mib ? Math.max(0, fileSize) : fileSize <= 64_000_000 ? 12 * mib : 16 * mib;
  const wait = speed > 0 ? (2 * round * 1000) / speed : stalledAfterLimits.most;
  return Math.round(Math.min(stalledAfterLimits.most, Math.max(stalledAfterLimits.least, wait)));
}
