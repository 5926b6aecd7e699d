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

// Oldest first. The usual list is already in order and is used as it is; one pass decides.
export function orderedMessages(list: ChatMessage[]): ChatMessage[] {
  for (let i = 1; i < list.length; i += 1) {
    if (list[i].timestamp < list[i - 1].timestamp) return [...list].sort((a, b) => a.timestamp - b.timestamp);
  }
  return list;
}

// The ids of `shown` that the list before (`before`, its ids in `known`) lacks, and the ids of
// `shown`. New messages come at the end of the list: when `shown` is the list before with rows
// added after it (checked row by row, no lookups), `known` is extended by those rows; any other
// change takes a new set of all ids.
export function arrivedIds(
  before: readonly ChatMessage[],
  known: Set<string>,
  shown: readonly ChatMessage[],
): { fresh: string[]; ids: Set<string> } {
  let appended = shown.length >= before.length && known.size === before.length;
  for (let i = 0; appended && i < before.length; i += 1) {
    appended = shown[i] === before[i] || shown[i].message_id === before[i].message_id;
  }
  if (appended) {
    const fresh: string[] = [];
    for (let i = before.length; i < shown.length; i += 1) {
      const id = shown[i].message_id;
      if (!known.has(id)) fresh.push(id);
      known.add(id);
    }
    return { fresh, ids: known };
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
