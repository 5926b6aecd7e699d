// A long conversation costs an arrival what the arrival changes: each check below counts the
// reads of the history's entries while a burst of events or polls goes through, and holds
// what is worked out step by step against the same worked out from scratch.
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { describe, expect, it, vi } from 'vitest';
import { editList, indexOfMessage, isDeleteLocked, mergeEventMessage, orderedMessages, summaryOf } from '../../src/lib/messages';
import {
  gatherEvents, initialSyncState, reduceMessageSync, revisionOf, type MessageEvent, type SyncAction, type SyncState,
} from '../../src/lib/messageSync';
import { arrivedIds } from '../../src/lib/conversationWindow';
import { rebuildAnswer } from '../../src/host';
import { freshUnread, initialUnreadState, reduceUnread, type UnreadState } from '../../src/lib/unread';
import type { ChatMessage } from '../../src/lib/types';

const text = (id: string, timestamp: number, over: Partial<ChatMessage> = {}): ChatMessage => ({
  message_id: id, device_id: 'd1', file_id: id, file_name: id, file_size: 0, file_type: 'text',
  direction: 'receive', status: 'completed', timestamp, thumbnail: null, progress: 100, speed: null,
  error: null, file_path: null, ...over,
});

// Entries that count every read of their fields.
function counted(messages: ChatMessage[]) {
  const reads = { n: 0 };
  const entries = messages.map((m) => {
    const entry = {} as ChatMessage;
    for (const [key, value] of Object.entries(m)) {
      Object.defineProperty(entry, key, { enumerable: true, get: () => ((reads.n += 1), value) });
    }
    return entry;
  });
  return { entries, reads };
}

const history = (count: number) => Array.from({ length: count }, (_, i) => text(`h${i}`, 1000 + i * 10));
const listed = (state: SyncState) => state.lists.get('d1') ?? [];
const stableSort = (list: readonly ChatMessage[]) => [...list].sort((a, b) => a.timestamp - b.timestamp);
const sum = (list: readonly ChatMessage[]) => ({
  locked: list.filter(isDeleteLocked).length,
  transferring: list.filter((m) => m.status === 'transferring').length,
  waiting: list.filter((m) => m.status === 'pending').length,
});

describe('a list an event makes keeps its order and summary from the list before', () => {
  const file = (id: string, timestamp: number, status: string) =>
    text(id, timestamp, { file_type: 'other', file_name: `${id}.bin`, status, progress: 10 });
  it.each([
    ['a newer text at the end', [text('n1', 99_999)]],
    ['texts in flight together, out of their times', [text('n1', 1055), text('n2', 1005), text('n3', 1055), text('n4', 990)]],
    ['a file that starts, runs and ends', [file('f', 1500, 'pending'), file('f', 1500, 'transferring'), file('f', 1500, 'completed')]],
    ['a report that moves a message to another time', [file('f', 1500, 'pending'), file('f', 1, 'transferring')]],
    ['an older report that would undo a final status', [file('f', 1500, 'completed'), file('f', 1500, 'transferring')]],
  ] as Array<[string, ChatMessage[]]>)('%s', (_, events) => {
    let list = history(50);
    orderedMessages(list);
    summaryOf(list);
    const first = list;
    for (const event of events) {
      list = mergeEventMessage(list, event);
      expect(orderedMessages(list).map((m) => [m.message_id, m.status])).toEqual(stableSort(list).map((m) => [m.message_id, m.status]));
      expect(summaryOf(list)).toEqual(sum(list));
    }
    // The same events as one run, on one copy.
    const edit = editList(first);
    for (const event of events) edit.merge(event);
    const together = edit.result();
    expect(together).toEqual(list);
    expect(orderedMessages(together)).toEqual(orderedMessages(list));
    expect(summaryOf(together)).toEqual(sum(list));
  });

  it('a run of events into ten thousand messages copies the list once, and makes what the events one by one make', () => {
    const file = (id: string, timestamp: number, status: string, progress: number) =>
      text(id, timestamp, { file_type: 'other', file_name: `${id}.bin`, status, progress });
    const start = history(10_000);
    const events: MessageEvent[] = [];
    for (let i = 0; i < 300; i += 1) {
      // Texts in flight together, every third before one sent after it; a file running between them.
      events.push({ kind: 'updated', message: text(`n${i}`, 200_000 + (i % 3 ? i : i - 5) * 10) });
      events.push({ kind: 'updated', message: file('f', 150_000, i === 299 ? 'completed' : 'transferring', i / 3) });
    }
    events.splice(400, 0, { kind: 'deleted', message: text('h42', 0) });
    const from = reduceMessageSync(initialSyncState(), { type: 'messages-added', deviceId: 'd1', messages: start });
    orderedMessages(listed(from));
    summaryOf(listed(from));
    const copied = { n: 0 };
    const slice = Array.prototype.slice;
    const spy = vi.spyOn(Array.prototype, 'slice').mockImplementation(function (this: unknown[], ...args) {
      copied.n += this.length;
      return slice.apply(this, args);
    });
    const oneByOne = events.reduce((state, event) => reduceMessageSync(state, { type: 'event', event }), from);
    const byEach = copied.n;
    copied.n = 0;
    const gathered = gatherEvents(events.map((event) => ({ type: 'event', event })));
    const asRun = gathered.reduce(reduceMessageSync, from);
    const byRun = copied.n;
    spy.mockRestore();
    expect(gathered).toHaveLength(1);
    expect(listed(asRun)).toEqual(listed(oneByOne));
    expect(orderedMessages(listed(asRun))).toEqual(stableSort(listed(oneByOne)));
    expect(summaryOf(listed(asRun))).toEqual(sum(listed(oneByOne)));
    expect(revisionOf(asRun, 'd1')).toBe(revisionOf(oneByOne, 'd1'));
    expect(byEach).toBeGreaterThan(events.length * 10_000);
    expect(byRun).toBeLessThan(3 * 10_300);
  });

  it('gathers the event actions that follow each other, leaving every other action in its place', () => {
    const event = (id: string): SyncAction => ({ type: 'event', event: { kind: 'updated', message: text(id, 1) } });
    const asked: SyncAction = { type: 'refresh-asked', deviceId: 'd1' };
    expect(gatherEvents([event('a'), event('b'), asked, event('c')]).map((a) => (a.type === 'events' ? a.events.map((e) => e.message.message_id) : a.type)))
      .toEqual([['a', 'b'], 'refresh-asked', ['c']]);
  });

  it('a burst of arrivals into ten thousand messages reads the history a few times per arrival, never all of it', () => {
    const { entries, reads } = counted(history(10_000));
    let list = entries;
    // What the conversation works out once when it opens: its order, summary and index.
    orderedMessages(list);
    summaryOf(list);
    indexOfMessage(list, 'none');
    reads.n = 0;
    for (let i = 0; i < 200; i += 1) {
      // Every other text comes in before one that was sent after it.
      list = mergeEventMessage(list, text(`n${i}`, 200_000 + (i % 2 ? i - 3 : i) * 10));
      orderedMessages(list);
      summaryOf(list);
    }
    expect(reads.n).toBeLessThan(200 * 50);
    expect(orderedMessages(list).map((m) => m.message_id)).toEqual(stableSort(list).map((m) => m.message_id));
  });
});

describe('arrivals among the rows shown', () => {
  it('a row put in between others is the one that arrived, and the known ids grow by it alone', () => {
    const before = history(5);
    const known = new Set(before.map((m) => m.message_id));
    const shown = [...before.slice(0, 2), text('new', 1015), ...before.slice(2)];
    const { fresh, ids } = arrivedIds(before, known, shown);
    expect(fresh).toEqual(['new']);
    expect(ids).toBe(known);
    expect([...ids].sort()).toEqual([...shown.map((m) => m.message_id)].sort());
  });
  it('a row gone or moved takes the ids anew', () => {
    const before = history(4);
    const moved = [before[1], before[0], before[2], before[3], text('new', 5000)];
    expect(arrivedIds(before, new Set(before.map((m) => m.message_id)), moved).fresh).toEqual(['new']);
    const gone = [before[0], before[2], text('new', 5000)];
    const { fresh, ids } = arrivedIds(before, new Set(before.map((m) => m.message_id)), gone);
    expect(fresh).toEqual(['new']);
    expect([...ids]).toEqual(['h0', 'h2', 'new']);
  });
});

describe('the unread pass over answers made from the one before', () => {
  // The host's held answers, as its polls would rebuild them: each adds `added` at the end.
  const poll = (base: unknown[], tag: string, added: ChatMessage[]) =>
    rebuildAnswer([{ tag, value: base }], { tag: `${tag}+`, base: tag, keep: base.length, replace: [], tail: added }) as ChatMessage[];

  it('goes through what each answer brought, and counts what it would count going through all', () => {
    const { entries, reads } = counted(history(10_000));
    const pass = (state: UnreadState, answer: ChatMessage[]) => reduceUnread(state, { type: 'pass-answered', deviceId: 'd1', answer });
    let state = pass(initialUnreadState(), entries);
    let answer: ChatMessage[] = entries;
    reads.n = 0;
    let counted_ = 0;
    for (let i = 0; i < 100; i += 1) {
      answer = poll(answer, `t${i}`, [text(`new${i}`, 300_000 + i), text(`mine${i}`, 300_000 + i, { direction: 'send' })]);
      counted_ += freshUnread(state, 'd1', answer, undefined);
      state = pass(state, answer);
      // A refresh of the open conversation between the passes records what it brought too.
      if (i % 10 === 0) {
        answer = poll(answer, `r${i}`, [text(`seen${i}`, 400_000 + i)]);
        state = reduceUnread(state, { type: 'seen', deviceId: 'd1', messages: answer });
      }
    }
    expect(counted_).toBe(100);
    expect(reads.n).toBeLessThan(100 * 50);
    // An answer not made from one gone through is gone through whole, as the first was.
    const fresh = [...answer, text('late', 500_000)];
    expect(freshUnread(state, 'd1', fresh, undefined)).toBe(1);
  });

  it('answers of polls that overlapped, each made from the answer held when it was asked, are gone through at their changes', () => {
    const { entries, reads } = counted(history(10_000));
    let state = reduceUnread(initialUnreadState(), { type: 'pass-answered', deviceId: 'd1', answer: entries });
    reads.n = 0;
    let counted_ = 0;
    let held: ChatMessage[] = entries;
    for (let i = 0; i < 50; i += 1) {
      // A refresh and a pass asked together: both answers are made from the same one.
      const refresh = poll(held, `a${i}`, [text(`x${i}`, 600_000 + i)]);
      const pass = poll(held, `a${i}`, [text(`x${i}`, 600_000 + i), text(`y${i}`, 600_000 + i)]);
      state = reduceUnread(state, { type: 'seen', deviceId: 'd1', messages: refresh });
      counted_ += freshUnread(state, 'd1', pass, undefined);
      state = reduceUnread(state, { type: 'pass-answered', deviceId: 'd1', answer: pass });
      held = i % 2 ? refresh : pass;
    }
    expect(counted_).toBe(50);
    expect(reads.n).toBeLessThan(50 * 50);
  });

  it('answers polled one after another do not each hold all the answers before them', async () => {
    setFlagsFromString('--expose-gc');
    const collect = runInNewContext('gc') as () => void;
    let answer: ChatMessage[] = history(1_000);
    const first = new WeakRef(answer);
    for (let i = 0; i < 40; i += 1) answer = poll(answer, `p${i}`, [text(`p${i}`, 700_000 + i)]);
    // A weak reference's target stays while the job that made it runs.
    await new Promise((resolve) => setTimeout(resolve, 0));
    collect();
    expect(answer).toHaveLength(1_040);
    expect(first.deref()).toBeUndefined();
  });

  it('after a message is forgotten, the next answer is gone through whole', () => {
    const first = history(3);
    let state = reduceUnread(initialUnreadState(), { type: 'pass-answered', deviceId: 'd1', answer: first });
    state = reduceUnread(state, { type: 'forgotten', messageIds: ['h1'] });
    const next = poll(first, 'a', []);
    expect(freshUnread(state, 'd1', next, undefined)).toBe(1);
  });
});
