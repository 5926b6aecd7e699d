import { describe, expect, it } from 'vitest';
import {
  applyPausedOverride, asChatMessage, clampProgress, indexOfMessage, isDeleteLocked, mergeEventMessage, mergeProgress, movesBackFromFinal,
  sameMessages, setOptimisticStatus, stalledAfterMs, type PauseMark, type PauseMarks,
} from '../../src/lib/messages';
import { extrapolatedProgress } from '../../src/components/MessageCard';
import type { ChatMessage } from '../../src/lib/types';

const msg = (over: Partial<ChatMessage> = {}): ChatMessage => ({
  message_id: 'm1', device_id: 'd1', file_id: 'f1', file_name: 'a.bin', file_size: 1000, file_type: 'other',
  direction: 'send', status: 'transferring', timestamp: 1, thumbnail: null, progress: 0, speed: 0, error: null,
  file_path: null, ...over,
});

describe('mergeProgress', () => {
  it.each([
    ['a lower report keeps the higher', { progress: 55 }, { progress: 40 }, 55, 'transferring'],
    ['completed shows 100', { progress: 55 }, { progress: 98, status: 'completed' }, 100, 'completed'],
    ['a retry after failure starts over', { progress: 70, status: 'failed' }, { progress: 0, status: 'pending' }, 0, 'pending'],
    ['a retry after cancel starts over', { progress: 70, status: 'canceled' }, { progress: 5, status: 'pending' }, 5, 'pending'],
    ['a missing new progress counts as 0', { progress: 30 }, { progress: null }, 30, 'transferring'],
    ['neither numeric gives the new one', { progress: null }, { progress: null }, null, 'transferring'],
  ] as Array<[string, Partial<ChatMessage>, Partial<ChatMessage>, number | null, string]>)('%s', (_, old, next, progress, status) => {
    const merged = mergeProgress(msg(old), msg(next));
    expect(merged.progress).toBe(progress);
    expect(merged.status).toBe(status);
  });
});

describe('merging an unchanged answer', () => {
  it('keeps the answer\'s own entries, which then compare equal at once', () => {
    const answer = [msg({ message_id: 'a', progress: 100, status: 'completed' }), msg({ message_id: 'b', progress: 40 })];
    const shown = answer.map((m) => mergeProgress({ ...m }, m));
    expect(shown[0]).toBe(answer[0]);
    expect(shown[1]).toBe(answer[1]);
    expect(sameMessages(shown, answer)).toBe(true);
    // A progress that must not go down still makes a copy with the kept value.
    const lowered = mergeProgress(msg({ progress: 60 }), answer[1]);
    expect(lowered).not.toBe(answer[1]);
    expect(lowered.progress).toBe(60);
  });
});

describe('applyPausedOverride', () => {
  it.each([
    ['not overridden', null, { status: 'transferring', progress: 50, speed: 9 }, 'transferring', null],
    ['still running from before the press shows paused without speed', 'asked', { status: 'transferring', progress: 40, speed: 9 }, 'paused', 'asked'],
    ['pending from before the press shows paused', 'asked', { status: 'pending', progress: 0 }, 'paused', 'asked'],
    ['completed ends the override', 'asked', { status: 'completed', progress: 100 }, 'completed', null],
    ['failed ends a held override', 'held', { status: 'failed' }, 'failed', null],
    ['paused by the back end holds it', 'asked', { status: 'paused' }, 'paused', 'held'],
    ['running after the back end held it: resumed, the override ends', 'held', { status: 'transferring', progress: 70, speed: 9 }, 'transferring', null],
    ['pending after the back end held it ends it too', 'held', { status: 'pending', progress: 0 }, 'pending', null],
  ] as Array<[string, PauseMark | null, Partial<ChatMessage>, string, PauseMark | null]>)('%s', (_, mark, over, status, after) => {
    const marks: PauseMarks = new Map(mark ? [['m1', mark]] : []);
    const current = msg({ progress: 60, error: 'earlier' });
    const shown = applyPausedOverride(msg(over), marks, current);
    expect(shown.status).toBe(status);
    if (status === 'paused' && over.status !== 'paused') {
      expect(shown.progress).toBe(60);
      expect(shown.speed).toBeNull();
      expect(shown.error).toBe('earlier');
    }
    if (status !== 'paused') expect(shown).toEqual(msg(over));
    expect(marks.get('m1') ?? null).toBe(after);
  });
});

describe('a final status stays', () => {
  it.each([
    ['completed stays against a running report', 'completed', 'transferring', true],
    ['canceled stays against a paused report', 'canceled', 'paused', true],
    ['failed starts over as pending (retry)', 'failed', 'pending', false],
    ['canceled starts over as pending (retry)', 'canceled', 'pending', false],
    ['completed is not retried', 'completed', 'pending', true],
    ['a final report may follow a final one', 'failed', 'completed', false],
    ['a running message moves on', 'transferring', 'paused', false],
  ])('%s', (_, shown, next, kept) => {
    expect(movesBackFromFinal(msg({ status: shown }), msg({ status: next }))).toBe(kept);
    const [merged] = mergeEventMessage([msg({ status: shown, progress: 100 })], msg({ status: next, progress: 80 }));
    expect(merged.status).toBe(kept ? shown : next);
  });
});

describe('mergeEventMessage', () => {
  const placeholder = msg({ message_id: 'pending-send-1-0', status: 'pending' });
  it.each([
    ['a real sent message removes placeholders', [placeholder], msg({ message_id: 'm9' }), ['m9']],
    ['a received message keeps them', [placeholder], msg({ message_id: 'm9', direction: 'receive' }), ['pending-send-1-0', 'm9']],
    ['a placeholder keeps the others', [placeholder], msg({ message_id: 'pending-send-1-1' }), ['pending-send-1-0', 'pending-send-1-1']],
    ['a known id is replaced in place', [msg({ message_id: 'a' }), msg()], msg({ progress: 10 }), ['a', 'm1']],
    ['no list yet', undefined, msg(), ['m1']],
  ] as Array<[string, ChatMessage[] | undefined, ChatMessage, string[]]>)('%s', (_, list, message, ids) => {
    expect(mergeEventMessage(list, message).map((m) => m.message_id)).toEqual(ids);
  });

  it('an event never lowers the progress shown', () => {
    const merged = mergeEventMessage([msg({ progress: 55 })], msg({ progress: 40 }));
    expect(merged[0].progress).toBe(55);
  });
  it('lists made from one list by different events each find their own entries', () => {
    const received = (id: string, progress = 0) => msg({ message_id: id, direction: 'receive', progress });
    const start = ['a', 'b', 'c'].map((id) => received(id));
    const withX = mergeEventMessage(start, received('x'));
    const withY = mergeEventMessage(start, received('y'));
    const thenX = mergeEventMessage(withY, received('x'));
    expect(indexOfMessage(start, 'x')).toBe(-1);
    expect(indexOfMessage(withX, 'x')).toBe(3);
    expect(indexOfMessage(thenX, 'x')).toBe(4);
    expect(indexOfMessage(withX, 'y')).toBe(-1);
    // A later report of x replaces its entry in either list, never adds a second one.
    expect(mergeEventMessage(withX, received('x', 30)).map((m) => [m.message_id, m.progress])).toEqual([
      ['a', 0], ['b', 0], ['c', 0], ['x', 30],
    ]);
    expect(mergeEventMessage(thenX, received('x', 30)).map((m) => m.message_id)).toEqual(['a', 'b', 'c', 'y', 'x']);
    // A list without the placeholders that it had finds its entries at their new places.
    const dropped = mergeEventMessage([msg({ message_id: 'pending-send-1-0' }), ...withX], msg({ message_id: 'c', progress: 5 }));
    expect(dropped.map((m) => m.message_id)).toEqual(['a', 'b', 'c', 'x']);
    expect(indexOfMessage(dropped, 'x')).toBe(3);
  });
});

describe('optimistic status', () => {
  it.each([
    ['paused', 50, null],
    ['transferring', 50, null],
    ['canceled', 50, 'boom'],
    ['pending', 0, 'boom'],
  ])('%s', (status, progress, error) => {
    const [entry] = setOptimisticStatus([msg({ progress: 50, speed: 7, error: 'boom' })], 'm1', status);
    expect(entry).toMatchObject({ status, progress, speed: null, error });
  });
});

describe('delete lock and shapes', () => {
  it.each([
    ['other', 'paused', true], ['image', 'pending', true], ['other', 'transferring', true],
    ['other', 'failed', false], ['text', 'pending', false], ['other', 'completed', false],
  ])('%s %s', (file_type, status, locked) => {
    expect(isDeleteLocked(msg({ file_type, status }))).toBe(locked);
  });

  it.each([[150, 100], [-3, 0], [Number.NaN, 0], ['40', 0], [42.5, 42.5]])('clamps %s', (value, clamped) => {
    expect(clampProgress(value)).toBe(clamped);
  });

  it('absent and null optional fields compare equal', () => {
    const a = msg();
    const b = { ...msg() } as Partial<ChatMessage>;
    delete b.thumbnail;
    expect(sameMessages([a], [b as ChatMessage])).toBe(true);
    expect(sameMessages([a], [msg({ progress: 1 })])).toBe(false);
  });

  it.each([
    [null, false], [[], false], ['text', false], [{ ...msg(), file_size: '1' }, false], [{ ...msg(), message_id: 5 }, false],
    [msg(), true],
  ])('payload %#', (payload, ok) => {
    expect(asChatMessage(payload) !== null).toBe(ok);
  });
});

describe('progress extrapolation', () => {
  const sample = (progress: number, speed: number) => ({ progress, sampledAt: 0, speed });
  it.each([
    ['stops at 99.4 near the end', 97, sample(97, 1e9), 10_000, 97, 99.4],
    ['stops at the report plus 4', 20, sample(20, 1e9), 10_000, 20, 24],
    ['moves by the speed', 10, sample(10, 100), 1000, 30, 20],
    ['never backwards', 30, sample(10, 1), 1000, 10, 30],
    ['no speed, no movement', 10, sample(10, 0), 1000, 10, 10],
  ])('%s', (_, shown, s, now, reported, expected) => {
    expect(extrapolatedProgress(shown, s, now, 1000, reported)).toBeCloseTo(expected);
  });
});

describe('a stalled transfer', () => {
  const mib = 1_048_576;
  it.each([
    ['8.8 MB/s on 300 MB waits the least', 8.8 * mib, 300_000_000, 5000],
    ['a 1 MB/s limit on 300 MB waits two rounds of two 8 MiB chunks', mib, 300_000_000, 32_000],
    ['a 1 MB/s limit on 36 MB waits two rounds of three 4 MiB chunks', mib, 36_000_000, 24_000],
    ['a small file waits the least', 1000, 1000, 5000],
    ['a crawl waits at most a minute', 10, 300_000_000, 60_000],
    ['no speed waits the most', 0, 1000, 60_000],
  ])('%s', (_, speed, size, ms) => {
    expect(stalledAfterMs(speed, size)).toBe(ms);
  });
});
