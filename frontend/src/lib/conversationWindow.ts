// Which messages of a conversation are drawn: the newest N of the shown ones, N growing by a
// page at a time towards the oldest, and the place a reader left a conversation.
import type { ChatMessage } from './types';

export const windowPage = 80;
export const stickDistance = 96;
export const narrowStickDistance = 180;
export const nearTop = 40;
export const bottomGuardMs = 120;
export const restoreGuardMs = 80;

export interface ScrollState {
  top: number;
  stickToBottom: boolean;
  visibleCount: number;
}

// Oldest first: the usual list is already in order and is used as it is.
export { orderedMessages } from './messages';

// The ids of `shown` that the list before (`before`, its ids in `known`) lacks, and the ids of
// `shown`. New messages come in among those before it (at the end as a rule, elsewhere when
// their time is earlier than the newest): when `shown` is the list before with rows put in
// (checked row by row against it, a lookup only for the rows that are not), `known` is extended
// by those rows; any other change takes a new set of all ids.
export function arrivedIds(
  before: readonly ChatMessage[],
  known: Set<string>,
  shown: readonly ChatMessage[],
): { fresh: string[]; ids: Set<string> } {
  if (shown.length >= before.length && known.size === before.length) {
    const fresh = new Set<string>();
    let at = 0;
    let inserted = true;
    for (let i = 0; inserted && i < shown.length; i += 1) {
      const id = shown[i].message_id;
      if (at < before.length && (shown[i] === before[at] || id === before[at].message_id)) {
        at += 1;
      } else if (known.has(id) || fresh.has(id)) {
        inserted = false;
      } else {
        fresh.add(id);
      }
    }
    if (inserted && at === before.length) {
      for (const id of fresh) known.add(id);
      return { fresh: [...fresh], ids: known };
    }
  }
  const ids = new Set(shown.map((m) => m.message_id));
  return { fresh: [...ids].filter((id) => !known.has(id)), ids };
}

export function initialVisibleCount(stored: ScrollState | undefined): number {
  const kept = stored && Number.isFinite(stored.visibleCount) ? stored.visibleCount : 0;
  return Math.max(windowPage, kept);
}

export function drawnMessages<T>(shown: T[], visibleCount: number): T[] {
  return shown.length > visibleCount ? shown.slice(shown.length - visibleCount) : shown;
}

// While the reader is up in the conversation, k new messages widen the window by k, so the
// rows on screen stay drawn.
export function countAfterArrivals(visibleCount: number, before: number, after: number, sticking: boolean): number {
  if (sticking || before <= 0 || after <= before) return visibleCount;
  return Math.min(after, visibleCount + (after - before));
}

export function countAfterEarlier(visibleCount: number, shownCount: number): number {
  return Math.min(shownCount, visibleCount + windowPage);
}
