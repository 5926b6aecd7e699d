import { describe, expect, it } from 'vitest';
import { cleanDropPaths, droppedFilePaths, findDropDevice, judgeDrop, type DropRecord } from '../../src/lib/drops';
import type { Device } from '../../src/lib/types';

describe('drop key and repeat window', () => {
  const last: DropRecord = { deviceId: 'd1', pathsKey: '/a/x.txt\n/a/y.png', handledAt: 10_000 };
  it.each([
    ['same paths, same device, 999 ms later', 'd1', ['/a/x.txt', '/a/y.png'], 10_999, 'repeat'],
    ['same paths, same device, exactly 1,000 ms later', 'd1', ['/a/x.txt', '/a/y.png'], 11_000, 'new'],
    ['same paths after trimming', 'd1', ['  /a/x.txt', '/a/y.png \n', ''], 10_500, 'repeat'],
    ['same paths, another device', 'd2', ['/a/x.txt', '/a/y.png'], 10_100, 'new'],
    ['other order is another drop', 'd1', ['/a/y.png', '/a/x.txt'], 10_100, 'new'],
    ['one path less', 'd1', ['/a/x.txt'], 10_100, 'new'],
    ['only blanks', 'd1', ['', '   '], 10_100, 'empty'],
    ['nothing', 'd1', [], 10_100, 'empty'],
  ] as const)('%s', (_, deviceId, paths, now, kind) => {
    expect(judgeDrop(last, deviceId, paths, now).kind).toBe(kind);
  });

  it('a new drop carries its cleaned paths and becomes the last one', () => {
    expect(judgeDrop(null, 'd1', [' /a/x.txt', 42, null, '/b/z'], 5)).toEqual({
      kind: 'new',
      paths: ['/a/x.txt', '42', '/b/z'],
      record: { deviceId: 'd1', pathsKey: '/a/x.txt\n42\n/b/z', handledAt: 5 },
    });
    // Non-UTF-8 names reach the page as the shell wrote them and are passed on unchanged.
    expect(cleanDropPaths(['/tmp/caf\uFFFD.txt'])).toEqual(['/tmp/caf\uFFFD.txt']);
  });
});

describe('paths of files dropped on the page', () => {
  it.each([
    ['files with paths, trimmed', [{ path: '/a/x.txt' }, { path: ' /b/y.png ' }], ['/a/x.txt', '/b/y.png']],
    ['files without a path are skipped', [{ name: 'x.txt' }, { path: '/b/y.png' }, { path: '' }, { path: 7 }], ['/b/y.png']],
    ['no file list', null, []],
    ['things that are not files', [null, 'x', 3], []],
  ] as const)('%s', (_, files, paths) => {
    expect(droppedFilePaths(files as ArrayLike<unknown> | null)).toEqual(paths);
  });
});

describe('the row under a drop', () => {
  const devices = [{ device_id: 'phone' }, { device_id: 'laptop' }] as Device[];
  // A page 400 wide: the phone row at y 100-150, the laptop row at y 150-200, then no rows.
  const elementAt = (x: number, y: number) => {
    const id = x < 400 && y >= 100 && y < 150 ? 'phone' : x < 400 && y >= 150 && y < 200 ? 'laptop' : x < 400 && y < 100 ? 'gone' : null;
    return { closest: () => (id ? { getAttribute: () => id } : null) };
  };
  it.each([
    ['ratio 1', { x: 50, y: 120 }, 1, 'phone'],
    ['ratio 2 divides the physical position', { x: 100, y: 340 }, 2, 'laptop'],
    ['ratio 2 at a point that is a row only undivided', { x: 50, y: 120 }, 2, 'phone'],
    ['no pixel ratio counts as 1', { x: 50, y: 170 }, 0, 'laptop'],
    ['outside every row', { x: 900, y: 120 }, 1, null],
    ['a row of a device no longer listed', { x: 50, y: 50 }, 1, null],
    ['no position', null, 2, null],
  ] as const)('%s', (_, position, ratio, id) => {
    expect(findDropDevice(position, ratio, elementAt, devices)?.device_id ?? null).toBe(id);
  });
});
