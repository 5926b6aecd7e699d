// The host door reads the window shell's replies, which come as JSON text.
import { beforeEach, describe, expect, it } from 'vitest';

type Message = { call: string; args: Record<string, unknown>; known?: string };
let replies: string[] = [];
let sent: Message[] = [];

describe('invoke', () => {
  beforeEach(() => {
    replies = [];
    sent = [];
    (globalThis as unknown as { window: unknown }).window = globalThis;
    (globalThis as unknown as { webkit: unknown }).webkit = {
      messageHandlers: { skiffdrop: { postMessage: async (m: Message) => (sent.push(m), replies.shift()) } },
    };
  });

  it('reads text replies and rejects refusals with their text', async () => {
    const { invoke } = await import('../../src/host');
    replies.push('{"ok":true,"value":{"a":1}}', '{"ok":false,"error":"Device not found"}');
    await expect(invoke('get_settings')).resolves.toEqual({ a: 1 });
    await expect(invoke('toggle_favorite', { deviceId: 'x' })).rejects.toBe('Device not found');
    expect(sent.every((m) => !('known' in m))).toBe(true);
  });

  it('names the tag of the history it holds and answers "same" with that very value', async () => {
    const { invoke } = await import('../../src/host');
    const list = [{ message_id: 'm1' }];
    replies.push(changes({ tag: 't1', value: list }), changes({ tag: 't1', same: true }));
    const first = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    const again = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    expect(again).toBe(first);
    expect(sent.map((m) => m.known)).toEqual(['', 't1']);

    // Another device has its own tags; a whole answer replaces the held one.
    replies.push(changes({ tag: 't1', value: list }));
    expect(await invoke('get_chat_history', { deviceId: 'b' })).not.toBe(first);
    expect(sent.at(-1)!.known).toBe('');
    replies.push(changes({ tag: 't2', value: [...list, { message_id: 'm2' }] }));
    expect(await invoke<unknown[]>('get_chat_history', { deviceId: 'a' })).toHaveLength(2);
    replies.push(changes({ tag: 't2', same: true }));
    expect(await invoke<unknown[]>('get_chat_history', { deviceId: 'a' })).toHaveLength(2);
    expect(sent.at(-1)!.known).toBe('t2');
  });

  it('rebuilds the whole answer from what changed, sharing the entries that did not', async () => {
    const { invoke } = await import('../../src/host');
    const held = [{ message_id: 'm1' }, { message_id: 'm2', status: 'pending' }, { message_id: 'm3' }];
    replies.push(changes({ tag: 'g.1', value: held }));
    const first = await invoke<Array<Record<string, unknown>>>('get_chat_history', { deviceId: 'd' });
    // m2 changed in place, m3 gave way to m4 and m5 came after it.
    const m2 = { message_id: 'm2', status: 'completed' };
    replies.push(changes({ tag: 'g.2', base: 'g.1', keep: 2, replace: [[1, m2]], tail: [{ message_id: 'm4' }, { message_id: 'm5' }] }));
    const second = await invoke<Array<Record<string, unknown>>>('get_chat_history', { deviceId: 'd' });
    expect(sent.at(-1)!.known).toBe('g.1');
    expect(second.map((m) => m.message_id)).toEqual(['m1', 'm2', 'm4', 'm5']);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).toEqual(m2);
    expect(first.map((m) => m.message_id)).toEqual(['m1', 'm2', 'm3']);
    // Changes against the answer before the newest one (an overlapping call named it) still apply.
    replies.push(changes({ tag: 'g.3', base: 'g.1', keep: 3, replace: [], tail: [{ message_id: 'm6' }] }));
    const third = await invoke<Array<Record<string, unknown>>>('get_chat_history', { deviceId: 'd' });
    expect(third.map((m) => m.message_id)).toEqual(['m1', 'm2', 'm3', 'm6']);
  });

  it('fails an answer it cannot rebuild, and asks afresh after it', async () => {
    const { invoke } = await import('../../src/host');
    replies.push(changes({ tag: 't9', same: true }));
    await expect(invoke('get_chat_history', { deviceId: 'c' })).rejects.toThrow('does not hold');
    replies.push(changes({ tag: 't9', value: [{ message_id: 'a' }] }));
    await expect(invoke('get_chat_history', { deviceId: 'c' })).resolves.toEqual([{ message_id: 'a' }]);
    // Changes beyond the held answer, or to one never held, are refused; the held ones are dropped.
    replies.push(changes({ tag: 't10', base: 't9', keep: 2, replace: [], tail: [] }));
    await expect(invoke('get_chat_history', { deviceId: 'c' })).rejects.toThrow('does not hold');
    expect(sent.at(-1)!.known).toBe('t9');
    replies.push(changes({ tag: 't11', base: 'zz', keep: 0, replace: [], tail: [] }));
    await expect(invoke('get_chat_history', { deviceId: 'c' })).rejects.toThrow('does not hold');
    expect(sent.at(-1)!.known).toBe('');
  });

  // The unread pass reads what each poll brought; made whole, every answer still equals the
  // list its changes describe. Only the copies of the list are counted here: every
  // `Array.prototype.slice` of a long list while the polls go through.
  it('an unread pass over a long history that grows a little per poll copies it a few times, not once per poll', async () => {
    const { invoke, invokeAnswer } = await import('../../src/host');
    const { entryAt, wholeOf } = await import('../../src/lib/answerSteps');
    const { freshUnread, initialUnreadState, reduceUnread } = await import('../../src/lib/unread');
    const entry = (id: string, status = 'completed') => ({ message_id: id, direction: 'receive', status });
    const expected = Array.from({ length: 10_000 }, (_, i) => entry(`h${i}`));
    replies.push(changes({ tag: 'p0', value: expected }));
    let state = reduceUnread(initialUnreadState(), {
      type: 'pass-answered', deviceId: 'long', answer: await invokeAnswer<never>('get_chat_history', { deviceId: 'long' }),
    });
    const slice = Array.prototype.slice;
    let copied = 0;
    Array.prototype.slice = function (this: unknown[], ...args: Parameters<typeof slice>) {
      const made = slice.apply(this, args);
      if (made.length > 1_000) copied += made.length;
      return made;
    };
    let unread = 0;
    try {
      for (let i = 1; i <= 100; i += 1) {
        // Each poll replaces one entry and adds two; the last one of them is taken away again.
        const keep = expected.length - 1;
        const replaced = entry(`h${i}`, `s${i}`);
        const tail = [entry(`n${i}`), entry(`m${i}`)];
        replies.push(changes({ tag: `p${i}`, base: `p${i - 1}`, keep, replace: [[i, replaced]], tail }));
        expected.length = keep;
        expected.push(...tail);
        expected[i] = replaced;
        const answer = await invokeAnswer<never>('get_chat_history', { deviceId: 'long' });
        expect(answer.length).toBe(expected.length);
        expect([entryAt(answer, i), entryAt(answer, keep + 1)]).toEqual([replaced, tail[1]]);
        unread += freshUnread({ ...state, baselineDone: new Set(['long']) }, 'long', answer, undefined);
        state = reduceUnread(state, { type: 'pass-answered', deviceId: 'long', answer });
        if (i % 25 === 0) expect(wholeOf(answer)).toEqual(expected);
      }
    } finally {
      Array.prototype.slice = slice;
    }
    // Each poll brought two new received messages (one of them gone by the next poll).
    expect(unread).toBe(200);
    expect(copied).toBeLessThan(20 * 10_000);
    // A caller that needs the whole list gets it, the same list for the same answer.
    replies.push(changes({ tag: 'p100', same: true }), changes({ tag: 'p100', same: true }));
    const whole = await invoke<unknown[]>('get_chat_history', { deviceId: 'long' });
    expect(whole).toEqual(expected);
    expect(await invoke('get_chat_history', { deviceId: 'long' })).toBe(whole);
  });
});

function changes(value: Record<string, unknown>): string {
  return JSON.stringify({ ok: true, changes: value });
}
