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
