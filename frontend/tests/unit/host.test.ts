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
});

function changes(value: Record<string, unknown>): string {
  return JSON.stringify({ ok: true, changes: value });
}
