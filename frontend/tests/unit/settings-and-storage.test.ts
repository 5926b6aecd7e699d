import { describe, expect, it, vi } from 'vitest';
import { parseSpeedLimit, parseTransferPort, portFieldText } from '../../src/lib/settings';
import { draftsKey, languageKey, loadLanguage, loadMessageDrafts, saveMessageDrafts, withDraft } from '../../src/lib/storage';
import { invokeWithRetry } from '../../src/lib/retry';
import { LatestSaveQueue } from '../../src/lib/saveQueue';

class MemoryStore {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const brokenStore = {
  getItem: () => {
    throw new Error('closed');
  },
  setItem: () => {
    throw new Error('full');
  },
  removeItem: () => {
    throw new Error('closed');
  },
};

describe('transfer port field', () => {
  it.each([
    ['1024', 1024], ['65535', 65535], ['01024', 1024], ['7891', 7891],
    ['1023', null], ['65536', null], ['7890', null], ['', null], ['12a', null], ['80.5', null],
  ])('%s', (text, port) => {
    expect(parseTransferPort(text)).toBe(port);
  });

  it.each([['78a90', '7890'], ['123456', '12345'], ['  9 ', '9'], ['', '']])('typing %s keeps %s', (typed, kept) => {
    expect(portFieldText(typed)).toBe(kept);
  });

  it.each([
    ['', 0], [' ', 0], ['5', 5], [' 15 ', 15], ['007', 7], ['999999', 999999],
    ['2.5', null], ['-3', null], ['abc', null], ['1e3', null], ['1000000', null], ['5 MB', null],
  ] as const)('speed limit %j is %s', (text, value) => {
    expect(parseSpeedLimit(text)).toBe(value);
  });
});

describe('stored preferences', () => {
  it.each([
    ['zh', undefined, 'zh'], ['fr', 'zh-CN', 'en'], [null, 'ZH-tw', 'zh'], [null, 'en-GB', 'en'], [null, '', 'en'],
  ])('stored %s with browser %s starts in %s', (stored, browser, language) => {
    const store = new MemoryStore();
    if (stored) store.setItem(languageKey, stored);
    expect(loadLanguage(store, browser)).toBe(language);
  });

  it('an unreadable store starts in English', () => {
    expect(loadLanguage(brokenStore, 'zh-CN')).toBe('en');
  });

  it.each([
    ['[1,2]', {}], ['not json', {}], ['"text"', {}], ['{"a":"hi","b":5,"c":null}', { a: 'hi' }], [null, {}],
  ])('drafts from %s', (text, drafts) => {
    const store = new MemoryStore();
    if (text !== null) store.setItem(draftsKey, text);
    expect(loadMessageDrafts(store)).toEqual(drafts);
  });

  it('keeps only non-empty drafts and removes the key when none is left', () => {
    const store = new MemoryStore();
    let drafts = withDraft(withDraft({}, 'a', 'hello'), 'b', '');
    saveMessageDrafts(drafts, store);
    expect(JSON.parse(store.getItem(draftsKey)!)).toEqual({ a: 'hello' });
    drafts = withDraft(drafts, 'a', '');
    saveMessageDrafts(drafts, store);
    expect(store.getItem(draftsKey)).toBeNull();
    expect(() => saveMessageDrafts({ a: 'x' }, brokenStore)).not.toThrow();
  });
});

describe('start-up retry', () => {
  it.each([
    [3, true, [80, 160, 320]],
    [6, false, [80, 160, 320, 640, 1000]],
  ])('failing %d times', async (failures, succeeds, pauses) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let calls = 0;
    const waited: number[] = [];
    const attempt = async () => {
      calls += 1;
      if (calls <= failures) throw new Error(`attempt ${calls}`);
      return 'settings';
    };
    const run = invokeWithRetry('get_settings', attempt, undefined, async (ms) => {
      waited.push(ms);
    });
    if (succeeds) await expect(run).resolves.toBe('settings');
    else await expect(run).rejects.toThrow('attempt 6');
    expect(waited).toEqual(pauses);
    expect(warn).toHaveBeenCalledTimes(Math.min(failures, 6));
    expect(warn.mock.calls[0][0]).toBe('[startup] get_settings attempt 1 failed');
    warn.mockRestore();
  });
});

describe('settings save queue', () => {
  const deferred = () => {
    let resolve!: (v: string) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<string>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  };

  it('sends one save at a time, the newest waiting edit last, and applies only the last read-back', async () => {
    const sent: string[] = [];
    const pending: Array<ReturnType<typeof deferred>> = [];
    const applied: string[] = [];
    const queue = new LatestSaveQueue<string>({
      send: (record) => {
        sent.push(record);
        const d = deferred();
        pending.push(d);
        return d.promise;
      },
      applied: (answer) => {
        applied.push(answer);
      },
      failed: () => {},
    });
    queue.setConfirmed('7891');
    const first = queue.save('1');
    const second = queue.save('15');
    const third = queue.save('150');
    expect(sent).toEqual(['1']);
    pending[0].resolve('1');
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual(['1', '150']);
    expect(applied).toEqual([]);
    pending[1].resolve('150');
    expect(await Promise.all([first, second, third])).toEqual([true, true, true]);
    expect(applied).toEqual(['150']);
    expect(queue.lastConfirmed()).toBe('150');
  });

  it('a failure rolls back to the last answered record and drops the waiting edit', async () => {
    const sent: string[] = [];
    const failures: Array<[unknown, string | null]> = [];
    let fail: (e: unknown) => void = () => {};
    const queue = new LatestSaveQueue<string>({
      send: (record) => {
        sent.push(record);
        return new Promise((_, reject) => {
          fail = reject;
        });
      },
      applied: () => {},
      failed: (error, rollback) => failures.push([error, rollback]),
    });
    queue.setConfirmed('old');
    const first = queue.save('a');
    const second = queue.save('b');
    fail('refused');
    expect(await Promise.all([first, second])).toEqual([false, false]);
    expect(failures).toEqual([['refused', 'old']]);
    expect(sent).toEqual(['a']);
  });
});
