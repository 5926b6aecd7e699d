import { describe, expect, it } from 'vitest';
import { englishCount, localeTag, normalizeLanguage, pickText } from '../../src/lib/language';
import { deviceDisplayName, keepShownDevices, lastSeenText, sameDeviceList, sortDevices } from '../../src/lib/devices';
import { formatBytes, formatBytesShort, formatHistoryDay, formatMessageTime, formatSpeed } from '../../src/lib/format';
import type { Device } from '../../src/lib/types';

const device = (over: Partial<Device>): Device => ({
  device_id: 'id', device_name: 'Name', device_type: 'desktop', ip: '10.0.0.1', port: 7891, last_seen: 0,
  is_online: true, alias: null, ...over,
});

describe('language codes', () => {
  it.each([
    ['zh', 'zh', 'zh-CN'],
    ['en', 'en', 'en-US'],
    ['fr', 'en', 'en-US'],
    [undefined, 'en', 'en-US'],
    ['ZH', 'en', 'en-US'],
  ])('%s reads as %s', (stored, code, tag) => {
    expect(normalizeLanguage(stored)).toBe(code);
    expect(localeTag(stored)).toBe(tag);
    expect(pickText(stored, '中', 'en')).toBe(code === 'zh' ? '中' : 'en');
  });
});

describe('device display names', () => {
  it.each([
    [{ alias: '  ', device_name: 'localhost', device_type: 'Android' }, 'Mobile device', '移动设备'],
    [{ alias: 'localhost', device_name: 'Desk' }, 'Computer', '电脑设备'],
    [{ alias: ' Mum ', device_name: 'Desk' }, 'Mum', 'Mum'],
    [{ alias: null, device_name: '  Desk  ' }, 'Desk', 'Desk'],
    [{ alias: null, device_name: '' }, 'Computer', '电脑设备'],
  ] as Array<[Partial<Device>, string, string]>)('%o', (over, en, zh) => {
    expect(deviceDisplayName(device(over), 'en')).toBe(en);
    expect(deviceDisplayName(device(over), 'zh')).toBe(zh);
  });

  it('orders online first, names with numbers by value, ties by id', () => {
    const list = [
      device({ device_id: 'a', device_name: 'Alpha', is_online: false }),
      device({ device_id: 'z', device_name: 'Zulu' }),
      device({ device_id: 'p10', device_name: 'PC 10' }),
      device({ device_id: 'p2b', device_name: 'pc 2' }),
      device({ device_id: 'p2a', device_name: 'PC 2' }),
    ];
    const copy = [...list];
    expect(sortDevices(list, 'en').map((d) => d.device_id)).toEqual(['p2a', 'p2b', 'p10', 'z', 'a']);
    expect(list).toEqual(copy);
  });
});

describe('a polled device list', () => {
  it.each([
    ['the same records keep the list shown', [device({ device_id: 'a' }), device({ device_id: 'b' })], [true, true], true],
    ['a record seen later is the answered one', [device({ device_id: 'a', last_seen: 5 }), device({ device_id: 'b' })], [false, true], false],
    ['an alias given is the answered one', [device({ device_id: 'a' }), device({ device_id: 'b', alias: 'Mum' })], [true, false], false],
    ['a missing alias equals a null one', [device({ device_id: 'a', alias: undefined }), device({ device_id: 'b' })], [true, true], true],
    ['a record gone changes the list', [device({ device_id: 'a' })], [true], false],
  ] as const)('%s', (_, answer, keptAt, sameList) => {
    const shown = [device({ device_id: 'a' }), device({ device_id: 'b' })];
    const kept = keepShownDevices(shown, answer.map((d) => ({ ...d })));
    expect(kept.map((d, i) => d === shown[i])).toEqual(keptAt);
    expect(sameDeviceList(kept, shown)).toBe(sameList);
  });
});

describe('last seen', () => {
  const now = 1_700_000_000_000;
  it.each([
    [1_700_000_000, 'Just now', '刚刚'],
    [1_700_000_000_000, 'Just now', '刚刚'],
    [1_700_000_000 + 3600, 'Just now', '刚刚'],
    [1_700_000_000 - 59, 'Just now', '刚刚'],
    [1_700_000_000 - 5 * 60, '5m ago', '5 分钟前'],
    [1_700_000_000_000 - 59 * 60_000, '59m ago', '59 分钟前'],
    [1_700_000_000 - 3 * 3600, '3h ago', '3 小时前'],
  ])('%d', (lastSeen, en, zh) => {
    expect(lastSeenText(lastSeen, 'en', now)).toBe(en);
    expect(lastSeenText(lastSeen, 'zh', now)).toBe(zh);
  });

  it('a day or more shows the date', () => {
    expect(lastSeenText(1_700_000_000 - 2 * 86400, 'en', now)).toBe(new Date((1_700_000_000 - 2 * 86400) * 1000).toLocaleDateString('en-US'));
  });
});

describe('sizes and speeds', () => {
  it.each([
    [0, '0 B', '0 B'],
    [-5, '0 B', '0 B'],
    [500, '500.00 B', '500 B'],
    [1023, '1023.00 B', '1023 B'],
    [1024, '1.00 KB', '1.0 KB'],
    [1536, '1.50 KB', '1.5 KB'],
    [10_240, '10.00 KB', '10 KB'],
    [1_048_576, '1.00 MB', '1.0 MB'],
    [1024 ** 5 * 3, '3072.00 TB', '3072 TB'],
    [Number.NaN, '0 B', '0 B'],
  ])('%d bytes', (bytes, long, short) => {
    expect(formatBytes(bytes)).toBe(long);
    expect(formatBytesShort(bytes)).toBe(short);
  });

  it('speeds read per second', () => {
    expect(formatSpeed(2_097_152)).toBe('2.00 MB/s');
  });

  it('message times use two digits in the Chinese locale', () => {
    const text = formatMessageTime(new Date(2026, 0, 5, 7, 3).getTime());
    expect(text).toBe('01/05 07:03');
  });
});

describe('counts and days', () => {
  it.each([[0, '0 records'], [1, '1 record'], [2, '2 records'], [101, '101 records']])('%d', (n, text) => {
    expect(englishCount(n, 'record', 'records')).toBe(text);
  });

  it('history days carry the year; the compact ones the short weekday instead', () => {
    const day = new Date(2026, 11, 16, 9, 30).getTime();
    expect(formatHistoryDay(day, 'en')).toBe('December 16, 2026');
    expect(formatHistoryDay(day, 'en', true)).toBe('Wed, December 16');
    expect(formatHistoryDay(day, 'zh')).toBe('2026年12月16日');
    expect(formatHistoryDay(day, 'zh', true)).toBe('12月16日周三');
  });
});
