import { describe, expect, it } from 'vitest';
import {
  countAfterArrivals, countAfterEarlier, drawnMessages, initialVisibleCount, orderedMessages,
} from '../../src/lib/conversationWindow';
import type { ChatMessage } from '../../src/lib/types';

const at = (id: string, timestamp: number) => ({ message_id: id, timestamp }) as ChatMessage;

describe('message order', () => {
  it('an ordered list is used as it is', () => {
    const list = [at('a', 1), at('b', 1), at('c', 5)];
    expect(orderedMessages(list)).toBe(list);
  });
  it('a list out of time order is drawn in time order', () => {
    const list = [at('a', 3), at('b', 1), at('c', 2)];
    expect(orderedMessages(list).map((m) => m.message_id)).toEqual(['b', 'c', 'a']);
    expect(list.map((m) => m.message_id)).toEqual(['a', 'b', 'c']);
  });
});

describe('visible count', () => {
  it.each([
    ['nothing stored', undefined, 80],
    ['a smaller stored count', { top: 0, stickToBottom: true, visibleCount: 12 }, 80],
    ['a larger stored count', { top: 900, stickToBottom: false, visibleCount: 160 }, 160],
  ] as const)('opens with %s', (_, stored, n) => {
    expect(initialVisibleCount(stored)).toBe(n);
  });

  it.each([
    ['reading, three arrive', 80, 500, 503, false, 83],
    ['at the bottom, three arrive', 80, 500, 503, true, 80],
    ['the first messages of an empty list', 80, 0, 3, false, 80],
    ['fewer messages', 80, 500, 499, false, 80],
    ['never past the list', 80, 60, 90, false, 90],
  ] as const)('%s', (_, n, before, after, sticking, expected) => {
    expect(countAfterArrivals(n, before, after, sticking)).toBe(expected);
  });

  it('pages of 80 towards the oldest, and the newest N are drawn', () => {
    expect([countAfterEarlier(80, 500), countAfterEarlier(160, 200)]).toEqual([160, 200]);
    expect(drawnMessages([1, 2, 3, 4, 5], 2)).toEqual([4, 5]);
    expect(drawnMessages([1, 2], 80)).toEqual([1, 2]);
  });
});
