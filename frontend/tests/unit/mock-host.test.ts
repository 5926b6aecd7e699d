// The mock host answers as the window shell and the command dispatcher do, so that browser
// tests check the page against the bridge, not against the page's own expectations.
import { beforeAll, describe, expect, it } from 'vitest';
import { installMockHost } from '../mock-host';

type Handler = { postMessage(m: { call: string; args: Record<string, unknown> }): Promise<unknown> };

let post: Handler['postMessage'];
beforeAll(() => {
  (globalThis as unknown as { window: unknown }).window = globalThis;
  installMockHost({ settings: { device_id: 'me', language: 'en' }, devices: [], history: [] });
  post = (globalThis as unknown as { webkit: { messageHandlers: { skiffdrop: Handler } } }).webkit.messageHandlers.skiffdrop.postMessage;
});

describe('mock host replies', () => {
  it.each([
    ['Get_settings', {}, { ok: false, error: 'Command Get_settings not found' }],
    ['get_settings ', {}, { ok: false, error: 'Command get_settings  not found' }],
    ['delete_device', {}, { ok: false, error: 'invalid args `deviceId` for command `delete_device`: command delete_device missing required key deviceId' }],
    ['send_text', { text: 'hi' }, { ok: false, error: 'invalid args `deviceId` for command `send_text`: command send_text missing required key deviceId' }],
    ['update_settings', { settings: { device_id: 'me', language: 'zh' } }, { ok: true, value: null }],
    ['get_settings', { extra: 1 }, { ok: true, value: { device_id: 'me', language: 'zh' } }],
    ['get_history_page', { offset: 0, limit: 100 }, { ok: true, value: { messages: [], total_count: 0, sent_count: 0, received_count: 0, total_size: 0, has_more: false } }],
    ['restore_forgotten_devices', {}, { ok: true, value: null }],
  ])('%s %o', async (call, args, reply) => {
    expect(await post({ call, args })).toEqual(reply);
  });
});

describe('mock host drags', () => {
  // The shell's payloads: physical positions, paths with the enter and the drop only.
  it.each([
    ['enter', { x: 10.4, y: 20 }, ['/a b.txt'], 'drag-enter', '{"paths":["/a b.txt"],"position":{"x":10,"y":20}}'],
    ['over', { x: 3, y: 4 }, undefined, 'drag-over', '{"position":{"x":3,"y":4}}'],
    ['drop', { x: 5, y: 6 }, ['/x', '/y'], 'drag-drop', '{"paths":["/x","/y"],"position":{"x":5,"y":6}}'],
    ['leave', undefined, undefined, 'drag-leave', 'null'],
  ] as const)('%s', (kind, at, paths, name, payload) => {
    const seen: Array<[string, string]> = [];
    const host = globalThis as unknown as { __skiffdropHost?: unknown; __mock: { drag(...a: unknown[]): void } };
    host.__skiffdropHost = { emit: (n: string, p: string) => seen.push([n, p]) };
    host.__mock.drag(kind, at, paths ? [...paths] : undefined);
    expect(seen).toEqual([[name, payload]]);
  });
});
