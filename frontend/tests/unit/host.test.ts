// The host door reads the window shell's replies, which come as JSON text.
import { beforeEach, describe, expect, it } from 'vitest';

type Post = (m: { call: string; args: Record<string, unknown> }) => Promise<unknown>;
let replies: string[] = [];
const install = (post: Post) => {
  (globalThis as unknown as { window: unknown }).window = globalThis;
  (globalThis as unknown as { webkit: unknown }).webkit = { messageHandlers: { skiffdrop: { postMessage: post } } };
};

describe('invoke', () => {
  beforeEach(() => {
    replies = [];
    install(async () => replies.shift());
  });

  it('reads text replies and rejects refusals with their text', async () => {
    const { invoke } = await import('../../src/host');
    replies.push('{"ok":true,"value":{"a":1}}', '{"ok":false,"error":"Device not found"}');
    await expect(invoke('get_settings')).resolves.toEqual({ a: 1 });
    await expect(invoke('toggle_favorite', { deviceId: 'x' })).rejects.toBe('Device not found');
  });

  it('answers an unchanged history with the value it read before, and a changed one afresh', async () => {
    const { invoke } = await import('../../src/host');
    const one = JSON.stringify({ ok: true, value: [{ message_id: 'm1' }] });
    const two = JSON.stringify({ ok: true, value: [{ message_id: 'm1' }, { message_id: 'm2' }] });
    replies.push(one, one, one, two);
    const first = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    const again = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    const otherDevice = await invoke<unknown[]>('get_chat_history', { deviceId: 'b' });
    const changed = await invoke<unknown[]>('get_chat_history', { deviceId: 'a' });
    expect(again).toBe(first);
    expect(otherDevice).not.toBe(first);
    expect(otherDevice).toEqual(first);
    expect(changed).toHaveLength(2);
  });
});
