import { describe, expect, it } from 'vitest';
import {
  KnownStatuses, arrival, freshUnread, initialUnreadState, reduceUnread, type UnreadAction, type UnreadState,
} from '../../src/lib/unread';
import type { ChatMessage } from '../../src/lib/types';

const msg = (id: string, over: Partial<ChatMessage> = {}): ChatMessage => ({
  message_id: id, device_id: 'd1', file_id: id, file_name: 'hi', file_size: 2, file_type: 'text',
  direction: 'receive', status: 'completed', timestamp: 1, ...over,
});
const run = (actions: UnreadAction[], from: UnreadState = initialUnreadState()) => actions.reduce(reduceUnread, from);
const stored = [msg('old1'), msg('old2')];
// The device's first pass recorded what it held.
const known = run([{ type: 'pass-answered', deviceId: 'd1', answer: stored }]);

describe('the unread pass', () => {
  it.each([
    ['a first pass counts nothing stored before', initialUnreadState(), [...stored, msg('new')], undefined, 0],
    ['later passes count received messages not seen', known, [...stored, msg('new'), msg('mine', { direction: 'send' })], undefined, 1],
    ['the open conversation counts nothing', known, [...stored, msg('new')], 'd1', 0],
    ['messages seen in a refresh count nothing', run([{ type: 'seen', deviceId: 'd1', messages: [msg('new')] }], known), [...stored, msg('new')], undefined, 0],
  ] as const)('%s', (_, state, answer, open, count) => {
    expect(freshUnread(state, 'd1', answer, open)).toBe(count);
  });

  it('an answer of messages already seen with their statuses keeps the record of what was seen as it is', () => {
    expect(run([{ type: 'pass-answered', deviceId: 'd1', answer: stored }], known).known).toBe(known.known);
    expect(run([{ type: 'seen', deviceId: 'd1', messages: stored }], known).known).toBe(known.known);
    const moved = run([{ type: 'seen', deviceId: 'd1', messages: [msg('old1', { status: 'failed' })] }], known).known;
    expect(moved).not.toBe(known.known);
    expect(moved.get('old1')).toBe('failed');
  });

  it('counts are added once the pass ends; a pass that found nothing changes nothing', () => {
    const counted = run([{ type: 'pass-counted', counts: [['d1', 2], ['d2', 0]] }], run([{ type: 'pass-counted', counts: [['d1', 1]] }], known));
    expect(counted.counts).toEqual({ d1: 3 });
    expect(run([{ type: 'pass-counted', counts: [['d1', 0]] }], counted)).toBe(counted);
  });
});

describe('messages that arrive by event', () => {
  it.each([
    ['a new received message counts', msg('n1'), undefined, 1],
    ['nothing counts in the open conversation', msg('n1'), 'd1', undefined],
    ['a message seen before counts nothing', msg('old1'), undefined, undefined],
    ['a sent message counts nothing', msg('n1', { direction: 'send' }), undefined, undefined],
  ] as const)('%s', (_, message, open, count) => {
    const state = run([{ type: 'arrived', message, openDeviceId: open }], known);
    expect(state.counts.d1).toBe(count);
    expect(state.known.has(message.message_id)).toBe(true);
  });

  it('a live count raises the shown count only above what the pass counted', () => {
    const passed = run([{ type: 'pass-counted', counts: [['d1', 3]] }], known);
    const once = run([{ type: 'arrived', message: msg('n1'), openDeviceId: undefined }], passed);
    expect(once.counts.d1).toBe(3);
    const opened = run([{ type: 'opened', deviceId: 'd1' }], once);
    expect(run([{ type: 'arrived', message: msg('n2'), openDeviceId: undefined }], opened).counts.d1).toBe(1);
  });

  it('tells whether a message is new and the status last seen of it', () => {
    const seen = run([{ type: 'arrived', message: msg('n1', { status: 'pending' }), openDeviceId: undefined }], known);
    expect(arrival(known, msg('n1'))).toEqual({ isNew: true, previousStatus: undefined });
    expect(arrival(seen, msg('n1'))).toEqual({ isNew: false, previousStatus: 'pending' });
    expect(arrival(run([{ type: 'forgotten', messageIds: ['n1'] }], seen), msg('n1')).isNew).toBe(true);
  });
});

describe('opening, clearing and deleting a device', () => {
  const counted = run([{ type: 'arrived', message: msg('n1'), openDeviceId: undefined }], known);
  it.each<[string, UnreadAction, number | undefined, boolean]>([
    ['opening resets the count', { type: 'opened', deviceId: 'd1' }, 0, true],
    ['clearing resets it and forgets the messages', { type: 'cleared', deviceId: 'd1', messageIds: ['old1', 'n1'] }, 0, false],
    ['deleting drops the entry and forgets the messages', { type: 'removed', deviceId: 'd1', messageIds: ['old1', 'n1'] }, undefined, false],
  ])('%s', (_, action, count, stillKnown) => {
    const state = run([action], counted);
    expect(state.counts.d1).toBe(count);
    expect(state.live.has('d1')).toBe(false);
    expect(state.known.has('n1')).toBe(stillKnown);
  });
});

describe('the record of what was seen', () => {
  it('answers what a plain map would through many arrivals and forgettings, and never changes an earlier record', () => {
    let record = KnownStatuses.empty;
    const plain = new Map<string, string>();
    const earlier: Array<[KnownStatuses, Map<string, string>]> = [];
    for (let i = 0; i < 3000; i += 1) {
      const id = `m${i % 1700}`;
      if (i % 7 === 3) {
        record = record.with([[id, null]]);
        plain.delete(id);
      } else {
        record = record.with([[id, `s${i}`]]);
        plain.set(id, `s${i}`);
      }
      if (i % 500 === 0) earlier.push([record, new Map(plain)]);
    }
    for (const [kept, expected] of [...earlier, [record, plain] as const]) {
      for (let i = 0; i < 1800; i += 1) {
        const id = `m${i}`;
        expect(kept.get(id)).toBe(expected.get(id));
        expect(kept.has(id)).toBe(expected.has(id));
      }
    }
  });
});
