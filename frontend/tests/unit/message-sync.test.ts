import { describe, expect, it } from 'vitest';
import {
  initialSyncState, keepPreparing, maxRefreshRounds, reduceMessageSync, refreshRunsAgain, refreshVerdict, revisionOf,
  type SyncAction, type SyncState,
} from '../../src/lib/messageSync';
import type { ChatMessage } from '../../src/lib/types';

const msg = (over: Partial<ChatMessage> = {}): ChatMessage => ({
  message_id: 'm1', device_id: 'd1', file_id: 'f1', file_name: 'a.bin', file_size: 1000, file_type: 'other',
  direction: 'send', status: 'transferring', timestamp: 1, thumbnail: null, progress: 0, speed: 0, error: null,
  file_path: null, ...over,
});

const run = (actions: SyncAction[], from: SyncState = initialSyncState()) => actions.reduce(reduceMessageSync, from);
const listed = (state: SyncState, deviceId = 'd1') => state.lists.get(deviceId) ?? [];
const answered = (answer: ChatMessage[], replay = false, preparing: ReadonlySet<string> = new Set()): SyncAction => ({
  type: 'refresh-answered', deviceId: 'd1', answer, replay, preparing,
});
const updated = (message: ChatMessage): SyncAction => ({ type: 'event', event: { kind: 'updated', message } });
const deleted = (message: ChatMessage): SyncAction => ({ type: 'event', event: { kind: 'deleted', message } });
const refreshing: SyncAction[] = [
  { type: 'refresh-round', deviceId: 'd1' },
  { type: 'refresh-started', deviceId: 'd1' },
];

describe('which of a history answer and the events that overtook it wins', () => {
  it.each([
    ['an answer nothing overtook is applied', 0, 0, 'apply'],
    ['an overtaken answer asks again', 1, 0, 'ask-again'],
    ['an overtaken answer asks again up to the last round', 1, maxRefreshRounds - 1, 'ask-again'],
    ['the last round applies and replays the events that came', 1, maxRefreshRounds, 'apply-and-replay'],
  ] as const)('%s', (_, events, round, verdict) => {
    const state = run([...refreshing, ...Array.from({ length: events }, () => updated(msg()))]);
    expect(refreshVerdict(state, 'd1', 0, round)).toBe(verdict);
  });

  it('an event while a refresh runs makes it run again; without a refresh it only marks the revision', () => {
    const idle = run([updated(msg())]);
    expect(revisionOf(idle, 'd1')).toBe(1);
    expect(refreshRunsAgain(idle, 'd1', 0)).toBe(false);
    const busy = run([...refreshing, updated(msg())]);
    expect(refreshRunsAgain(busy, 'd1', 0)).toBe(true);
    expect(refreshRunsAgain(busy, 'd1', maxRefreshRounds)).toBe(false);
    expect(refreshRunsAgain(run([{ type: 'refresh-done', deviceId: 'd1' }], busy), 'd1', 0)).toBe(false);
  });

  it('an answer applied overtaken keeps what the events of its last round brought', () => {
    const state = run([
      ...refreshing,
      updated(msg({ message_id: 'm2', progress: 60 })),
      deleted(msg({ message_id: 'm3' })),
      answered([msg({ message_id: 'm2', progress: 40 }), msg({ message_id: 'm3', status: 'completed' })], true),
    ]);
    expect(listed(state).map((m) => [m.message_id, m.progress])).toEqual([['m2', 60]]);
  });

  it('a replayed older event never moves a message back from the final status the answer shows', () => {
    const state = run([
      ...refreshing,
      updated(msg({ progress: 80, speed: 9 })),
      answered([msg({ status: 'completed', progress: 100, speed: null })], true),
    ]);
    expect(listed(state)[0]).toMatchObject({ status: 'completed', progress: 100 });
    // The retry road starts over from a failure.
    const failed = run([answered([msg({ status: 'failed', progress: 70 })])]);
    expect(listed(run([updated(msg({ status: 'transferring', progress: 75 }))], failed))[0].status).toBe('failed');
    expect(listed(run([updated(msg({ status: 'pending', progress: 0 }))], failed))[0]).toMatchObject({ status: 'pending', progress: 0 });
  });

  it('only the events of the last round are replayed, and only over an overtaken answer', () => {
    const earlier = run([...refreshing, deleted(msg({ message_id: 'm2' })), { type: 'refresh-round', deviceId: 'd1' }]);
    const answer = [msg({ message_id: 'm2' })];
    expect(listed(run([answered(answer, true)], earlier)).map((m) => m.message_id)).toEqual(['m2']);
    const lastRound = run([deleted(msg({ message_id: 'm2' }))], earlier);
    expect(listed(run([answered(answer, true)], lastRound))).toEqual([]);
    expect(listed(run([answered(answer, false)], lastRound)).map((m) => m.message_id)).toEqual(['m2']);
    expect(run([{ type: 'refresh-ended', deviceId: 'd1' }], lastRound).replay.has('d1')).toBe(false);
  });
});

describe('a history answer becomes the list', () => {
  it('an answer equal to the list changes nothing that draws', () => {
    const before = run([answered([msg({ progress: 30 })])]);
    const after = run([answered([msg({ progress: 30, thumbnail: undefined })])], before);
    expect(after.lists).toBe(before.lists);
    expect(after.loaded.has('d1')).toBe(true);
  });

  it('the same answer again over the list it made leaves the state as it is; over a list changed since, it is applied', () => {
    const answer = [msg({ progress: 30 }), msg({ message_id: 'm2', status: 'completed', progress: 100 })];
    const first = run([answered(answer)]);
    expect(run([answered(answer)], first)).toBe(first);
    const moved = run([updated(msg({ progress: 60 }))], first);
    expect(listed(run([answered(answer)], moved))[0].progress).toBe(60);
    const dropped = run([{ type: 'messages-dropped', deviceId: 'd1', messageIds: ['m2'] }], first);
    expect(listed(run([answered(answer)], dropped)).map((m) => m.message_id)).toEqual(['m1', 'm2']);
    const paused = run([{ type: 'transfer-action', action: 'pause', messageId: 'm1', deviceId: null }], first);
    expect(listed(run([answered(answer)], paused))[0].status).toBe('paused');
  });

  it('only placeholders still being prepared outlive an answer without them', () => {
    const state = run([
      { type: 'messages-added', deviceId: 'd1', messages: [msg({ message_id: 'pending-send-1-0' }), msg({ message_id: 'pending-send-2-0' })] },
      updated(msg({ message_id: 'by-event', direction: 'receive' })),
      answered([msg({ message_id: 'm1' })], false, new Set(['pending-send-2-0'])),
    ]);
    expect(listed(state).map((m) => m.message_id)).toEqual(['m1', 'pending-send-2-0']);
    expect(keepPreparing(listed(state), [msg({ message_id: 'pending-send-2-0' })], new Set(['pending-send-2-0']))).toEqual([]);
  });

  it('shown progress never goes down, and a retried transfer starts over', () => {
    const shown = run([answered([msg({ progress: 55 })])]);
    expect(listed(run([answered([msg({ progress: 40 })])], shown))[0].progress).toBe(55);
    const failed = run([answered([msg({ status: 'failed', progress: 70 })])]);
    expect(listed(run([answered([msg({ status: 'pending', progress: 0 })])], failed))[0].progress).toBe(0);
  });
});

describe('a transfer paused here', () => {
  const paused = run([
    answered([msg({ progress: 40, speed: 9 })]),
    { type: 'transfer-action', action: 'pause', messageId: 'm1', deviceId: 'd1' },
  ]);

  it.each([
    ['an event still running shows paused without speed', updated(msg({ progress: 45, speed: 9 })), 'paused', true],
    ['an answer still running shows paused', answered([msg({ status: 'pending', progress: 45, speed: 9 })]), 'paused', true],
    ['a completed event ends the mark', updated(msg({ status: 'completed', progress: 100 })), 'completed', false],
    ['a canceled answer ends the mark', answered([msg({ status: 'canceled' })]), 'canceled', false],
  ] as const)('%s', (_, action, status, stillPaused) => {
    const state = run([action], paused);
    expect(listed(state)[0]).toMatchObject({ status, ...(status === 'paused' ? { progress: 45, speed: null } : {}) });
    expect(state.paused.has('m1')).toBe(stillPaused);
  });

  it.each([
    ['pause shows paused at once', 'pause', 'paused', true],
    ['resume shows transferring and drops the mark', 'resume', 'transferring', false],
    ['cancel shows canceled', 'cancel', 'canceled', false],
    ['retry waits for the back end', 'retry', 'paused', false],
  ] as const)('%s', (_, action, status, marked) => {
    const state = run([{ type: 'transfer-action', action, messageId: 'm1', deviceId: 'd1' }], paused);
    expect(listed(state)[0].status).toBe(status);
    expect(state.paused.has('m1')).toBe(marked);
  });

  it('a run reported after the back end held the pause shows it moving again; an older one does not undo the pause', () => {
    const older = run([updated(msg({ progress: 48, speed: 9 }))], paused);
    expect(listed(older)[0]).toMatchObject({ status: 'paused', speed: null });
    for (const held of [
      run([updated(msg({ status: 'paused', progress: 48 }))], older),
      run([answered([msg({ status: 'paused', progress: 48 })])], older),
      run([{ type: 'pause-confirmed', messageId: 'm1' }], older),
    ]) {
      expect(held.paused.get('m1')).toBe('held');
      const resumed = run([updated(msg({ progress: 60, speed: 9 }))], held);
      expect(listed(resumed)[0]).toMatchObject({ status: 'transferring', progress: 60, speed: 9 });
      expect(resumed.paused.has('m1')).toBe(false);
    }
    // A mark the back end ended already is not brought back by a late answer to the command.
    const ended = run([updated(msg({ status: 'completed', progress: 100 })), { type: 'pause-confirmed', messageId: 'm1' }], paused);
    expect(ended.paused.has('m1')).toBe(false);
  });

  it('an action without a selected device changes no list; a failed pause drops the mark', () => {
    const state = run([{ type: 'transfer-action', action: 'cancel', messageId: 'm1', deviceId: null }], paused);
    expect(state.lists).toBe(paused.lists);
    expect(run([{ type: 'pause-failed', messageId: 'm1' }], paused).paused.has('m1')).toBe(false);
  });
});

describe('local changes to a list', () => {
  const base = run([answered([msg({ message_id: 'a' }), msg({ message_id: 'pending-send-1-0' })]), ...refreshing]);

  it.each<[string, SyncAction, string[] | undefined]>([
    ['placeholders are appended', { type: 'messages-added', deviceId: 'd1', messages: [msg({ message_id: 'p' })] }, ['a', 'pending-send-1-0', 'p']],
    ['prepared messages are dropped by id', { type: 'messages-dropped', deviceId: 'd1', messageIds: ['a'] }, ['pending-send-1-0']],
    ['placeholders are dropped', { type: 'placeholders-dropped', deviceId: 'd1' }, ['a']],
    ['clearing empties the list', { type: 'cleared', deviceId: 'd1' }, []],
    ['a deleted device has no list', { type: 'device-removed', deviceId: 'd1' }, undefined],
  ])('%s, and a refresh under way asks again', (_, action, ids) => {
    const state = run([action], base);
    expect(state.lists.get('d1')?.map((m) => m.message_id)).toEqual(ids);
    expect(revisionOf(state, 'd1')).toBe(revisionOf(base, 'd1') + 1);
    expect(state.refreshAgain.has('d1')).toBe(true);
    expect(state.loaded.has('d1')).toBe(action.type !== 'device-removed');
  });
});
