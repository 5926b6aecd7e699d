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
    replies.push(JSON.stringify({ ok: true, value: list, tag: 't1' }), '{"ok":true,"same":true}');
    const first = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    const again = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    expect(again).toBe(first);
    expect(sent.map((m) => m.known)).toEqual([undefined, 't1']);

    // Another device has its own tags; a changed answer replaces the held one.
    replies.push(JSON.stringify({ ok: true, value: list, tag: 't1' }));
    expect(await invoke('get_chat_history', { deviceId: 'b' })).not.toBe(first);
    expect(sent.at(-1)!.known).toBeUndefined();
    replies.push(JSON.stringify({ ok: true, value: [...list, { message_id: 'm2' }], tag: 't2' }));
    expect(await invoke<unknown[]>('get_chat_history', { deviceId: 'a' })).toHaveLength(2);
    replies.push('{"ok":true,"same":true}');
    expect(await invoke<unknown[]>('get_chat_history', { deviceId: 'a' })).toHaveLength(2);
    expect(sent.at(-1)!.known).toBe('t2');
  });

  it('fails a "same" it cannot serve, and asks afresh after it', async () => {
    const { invoke } = await import('../../src/host');
    replies.push('{"ok":true,"same":true}');
    await expect(invoke('get_chat_history', { deviceId: 'c' })).rejects.toThrow('does not hold');
    replies.push(JSON.stringify({ ok: true, value: [], tag: 't9' }));
    await expect(invoke('get_chat_history', { deviceId: 'c' })).resolves.toEqual([]);
  });
});
