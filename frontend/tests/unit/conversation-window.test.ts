import { describe, expect, it } from 'vitest';
import {
  arrivedIds,
  countAfterArrivals, countAfterEarlier, drawnMessages, initialVisibleCount, orderedMessages,
} from '../../src/lib/conversationWindow';
import type { ChatMessage } from '../../src/lib/types';
import { keyboardOffset, readKeyboardInset, viewportKeyboardOffset } from '../../src/components/useKeyboardTracking';
import { messageMenuPlace } from '../../src/components/ConversationActions';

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

describe('on-screen keyboard measure', () => {
  it.each([
    ['no keyboard', { largestHeight: 780, viewportHeight: 780, viewportTop: 0 }, null, 0],
    ['viewport shrunk by the keyboard', { largestHeight: 780, viewportHeight: 480.4, viewportTop: 0 }, null, 300],
    ['viewport scrolled up by its top offset', { largestHeight: 780, viewportHeight: 480, viewportTop: 20 }, null, 280],
    ['larger than the largest height is never negative', { largestHeight: 700, viewportHeight: 780, viewportTop: 0 }, null, 0],
    ['the host stands in where the viewport shows nothing', { largestHeight: 780, viewportHeight: 780, viewportTop: 0 }, 260.6, 261],
    ['the viewport wins over the host', { largestHeight: 780, viewportHeight: 500, viewportTop: 0 }, 260, 280],
    ['a host inset of 0 counts as none', { largestHeight: 780, viewportHeight: 780, viewportTop: 0 }, 0, 0],
  ])('%s', (_name, measure, host, offset) => {
    expect(keyboardOffset(viewportKeyboardOffset(measure), host)).toBe(offset);
  });

  it.each([
    [300, { inset: 300, resize: null }],
    [{ inset: 280, layout: 'resize' }, { inset: 280, resize: true }],
    [{ inset: 0, layout: 'overlay' }, { inset: 0, resize: false }],
    [{ inset: 'tall' }, { inset: 0, resize: null }],
    [Number.NaN, { inset: 0, resize: null }],
    [null, { inset: 0, resize: null }],
  ])('host report %j', (detail, read) => {
    expect(readKeyboardInset(detail)).toEqual(read);
  });
});

describe('message menu placement', () => {
  it.each([
    ['right of the pointer', 'text', 100, 100, undefined, { left: 110, top: 100 }],
    ['left of the pointer 50 px from the right edge', 'text', 1050, 100, undefined, { left: 840, top: 100 }],
    ['never past the left edge', 'file', 150, 100, { width: 1000, height: 48 }, { left: 12, top: 100 }],
    ['held above the bottom edge by the counted height', 'text', 100, 670, undefined, { left: 110, top: 580 }],
    ['held above the bottom edge by a drawn taller menu', 'text', 100, 670, { width: 200, height: 120 }, { left: 110, top: 548 }],
    ['a drawn wider menu flips sooner', 'file', 860, 100, { width: 240, height: 48 }, { left: 610, top: 100 }],
  ] as const)('%s', (_name, kind, x, y, menu, place) => {
    expect(messageMenuPlace(kind, x, y, 1100, 680, menu)).toEqual(place);
  });
});

describe('arrivedIds', () => {
  const row = (id: string) => ({ message_id: id }) as ChatMessage;
  const list = (...ids: string[]) => ids.map(row);

  it.each([
    ['rows added at the end', ['a', 'b'], ['a', 'b', 'c', 'd'], ['c', 'd']],
    ['nothing new', ['a', 'b'], ['a', 'b'], []],
    ['a row that came in between', ['a', 'c'], ['a', 'b', 'c'], ['b']],
    ['a row removed and one added', ['a', 'b', 'c'], ['a', 'c', 'd'], ['d']],
    ['a row removed and one put in its place', ['a', 'b', 'c'], ['a', 'x', 'c'], ['x']],
    ['an older row that arrived late, at the start', ['b', 'c'], ['a', 'b', 'c'], ['a']],
  ])('%s', (_, before, after, fresh) => {
    const old = list(...before);
    const got = arrivedIds(old, new Set(before), list(...after));
    expect(got.fresh).toEqual(fresh);
    expect([...got.ids].sort()).toEqual([...after].sort());
  });
});
