// @vitest-environment happy-dom
// The link guard, the maker's host shared with the back end's update check, and the titles of
// notifications.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { downloadPageUrl, isTrustedUrl, openTrustedUrl, trustedHost, untrustedUrlError } from '../../src/lib/links';
import { notificationBody, notificationTitle } from '../../src/lib/notifications';
import { defaultUpdateHost } from '../../vite.config';

describe('the trusted host', () => {
  it('is the update host of the program build, with the same default', () => {
    const cmake = readFileSync(resolve(import.meta.dirname, '../../../cmake/update.cmake'), 'utf8');
    const found = /set\(SKIFF_UPDATE_HOST\s+"([^"]+)"\s+CACHE/.exec(cmake);
    expect(found?.[1]).toBe(defaultUpdateHost);
    expect(trustedHost).toBe(process.env.SKIFF_UPDATE_HOST || defaultUpdateHost);
    expect(downloadPageUrl).toBe(`https://${trustedHost}/download`);
  });
});

describe('openTrustedUrl', () => {
  const posted: unknown[] = [];
  const host = trustedHost;
  afterEach(() => {
    posted.length = 0;
    delete (window as { webkit?: unknown }).webkit;
  });
  const install = () => {
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        skiffdrop: {
          postMessage: (message: unknown) => {
            posted.push(message);
            return Promise.resolve({ ok: true, value: null });
          },
        },
      },
    };
  };

  it.each([
    ['the download page', `https://${host}/download`, true],
    ['the bare host', `https://${host}`, true],
    ['a path with a query', `https://${host}/a/b?c=1#d`, true],
    ['another host', 'https://example.com/download', false],
    ['plain http', `http://${host}/download`, false],
    ['a longer host that begins with it', `https://${host}.evil.com/download`, false],
    ['a host that ends with it', `https://evil${host}/`, false],
    ['a port', `https://${host}:8443/`, false],
    ['user info', `https://${host}@evil.com/`, false],
    ['a backslash', `https://${host}\\evil.com`, false],
    ['upper-case scheme', `HTTPS://${host}/`, false],
    ['javascript', 'javascript:alert(1)', false],
  ])('%s', async (_, url, allowed) => {
    expect(isTrustedUrl(url)).toBe(allowed);
    install();
    const opened = openTrustedUrl(url);
    if (allowed) {
      await opened;
      expect(posted).toEqual([{ call: 'host:shell.open', args: { url } }]);
    } else {
      await expect(opened).rejects.toThrow(untrustedUrlError);
      expect(posted).toEqual([]);
    }
  });

  it('goes through the Android bridge when it opens the link, and on to the shell when it fails', async () => {
    install();
    const opener = vi.fn(() => true);
    (window as unknown as { SkiffdropAndroid: unknown }).SkiffdropAndroid = { openExternalUrl: opener };
    try {
      await openTrustedUrl(downloadPageUrl);
      expect(opener).toHaveBeenCalledWith(downloadPageUrl);
      expect(posted).toEqual([]);
      opener.mockImplementation(() => {
        throw new Error('no browser');
      });
      const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
      await openTrustedUrl(downloadPageUrl);
      expect(errors.mock.calls[0][0]).toBe('Android external URL bridge failed:');
      expect(posted).toEqual([{ call: 'host:shell.open', args: { url: downloadPageUrl } }]);
      errors.mockRestore();
      await expect(openTrustedUrl(`https://${host}.evil.com/`)).rejects.toThrow(untrustedUrlError);
      expect(opener).toHaveBeenCalledTimes(2);
    } finally {
      delete (window as { SkiffdropAndroid?: unknown }).SkiffdropAndroid;
    }
  });
});

describe('notification titles', () => {
  const msg = (direction: string, file_type: string, status: string) => ({ direction, file_type, status });
  it.each([
    ['a new received text', msg('receive', 'text', 'completed'), true, undefined, '收到新消息', 'New message received'],
    ['a new received file, pending', msg('receive', 'image', 'pending'), true, undefined, '收到新文件', 'Incoming file'],
    ['a new received file already completed', msg('receive', 'document', 'completed'), true, undefined, '收到新文件', 'Incoming file'],
    ['a received file that completed', msg('receive', 'video', 'completed'), false, 'transferring', '接收完成', 'Receive completed'],
    ['a sent message first seen completed', msg('send', 'text', 'completed'), true, undefined, '发送完成', 'Send completed'],
    ['a sent file that completed', msg('send', 'archive', 'completed'), false, 'transferring', '发送完成', 'Send completed'],
    ['a transfer that failed', msg('send', 'other', 'failed'), false, 'transferring', '传输失败', 'Transfer failed'],
    ['a retried transfer that failed again', msg('receive', 'other', 'failed'), false, 'pending', '传输失败', 'Transfer failed'],
    ['a repeated completed', msg('receive', 'video', 'completed'), false, 'completed', null, null],
    ['a repeated failed', msg('send', 'other', 'failed'), false, 'failed', null, null],
    ['progress', msg('send', 'other', 'transferring'), false, 'pending', null, null],
    ['a new sent file, pending', msg('send', 'image', 'pending'), true, undefined, null, null],
    ['a canceled transfer', msg('send', 'image', 'canceled'), false, 'transferring', null, null],
  ])('%s', (_, message, isNew, previous, zh, en) => {
    expect(notificationTitle(message, isNew, previous, 'zh')).toBe(zh);
    expect(notificationTitle(message, isNew, previous, 'en')).toBe(en);
  });

  it.each([
    ['a file name', 'report.pdf', 'en', 'report.pdf'],
    ['a text, as it is', '<b>hi</b>', 'en', '<b>hi</b>'],
    ['nothing', '', 'en', 'Unnamed transfer'],
    ['nothing, in Chinese', '', 'zh', '未命名传输'],
  ] as const)('body of %s', (_, file_name, language, body) => {
    expect(notificationBody({ file_name }, language)).toBe(body);
  });
});
