// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyText } from '../../src/lib/clipboard';

type Host = 'copies' | 'refuses' | 'throws' | 'absent';

afterEach(() => {
  delete window.SkiffdropAndroid;
  vi.restoreAllMocks();
});

describe('copyText', () => {
  it.each<[Host, boolean]>([
    // what the Android host does, whether the clipboard API is used after it
    ['copies', false],
    ['refuses', true],
    ['throws', true],
    ['absent', true],
  ])('Android host %s: the clipboard API is used only when the host did not copy', async (host, viaApi) => {
    const hostCopy = vi.fn(() => {
      if (host === 'throws') throw new Error('bridge gone');
      return host === 'copies';
    });
    if (host !== 'absent') window.SkiffdropAndroid = { copyText: hostCopy };
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);

    expect(await copyText('hello')).toBe(true);
    expect(hostCopy).toHaveBeenCalledTimes(host === 'absent' ? 0 : 1);
    expect(writeText).toHaveBeenCalledTimes(viaApi ? 1 : 0);
  });

  it('a failing host and clipboard API fall back to the selection copy and never throw', async () => {
    window.SkiffdropAndroid = { copyText: () => { throw new Error('bridge gone'); } };
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => { throw new Error('denied'); } } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const exec = vi.fn(() => false);
    Object.defineProperty(document, 'execCommand', { configurable: true, value: exec });
    expect(await copyText('hello')).toBe(false);
    expect(exec).toHaveBeenCalledWith('copy');
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['Android clipboard bridge failed:', 'Clipboard API failed, using selection fallback:']);
    expect(document.querySelector('textarea')).toBeNull();
  });
});
