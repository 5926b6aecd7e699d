import { describe, expect, it } from 'vitest';
import { compactTargetWidth, easeInOutCubic, expandedTargetPosition, expandedTargetWidth, type Monitor } from '../../src/lib/windowLayout';

const monitor = (width: number, scale = 1): Monitor => ({
  position: { x: 0, y: 0 }, size: { width, height: 1080 }, work_area: { position: { x: 0, y: 0 }, size: { width, height: 1040 } }, scale_factor: scale,
});

describe('window widths', () => {
  it.each([
    ['wide work area', 400, monitor(1920), 1120],
    ['room between 800 and 1,120', 400, monitor(1000), 952],
    ['room below 800 keeps the full width', 400, monitor(820), 1120],
    ['no monitor', 380, null, 1100],
    ['scaled work area', 400, monitor(2000, 2), 952],
  ] as const)('%s', (_, sidebar, m, width) => {
    expect(expandedTargetWidth(sidebar, m)).toBe(width);
  });

  it.each([[300, 380], [400.4, 400], [420, 420]])('compact width of %d is %d', (sidebar, width) => {
    expect(compactTargetWidth(sidebar)).toBe(width);
  });
});

describe('expanded position', () => {
  const area = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } };
  const outer = { width: 1120, height: 680 };
  it.each([
    ['centred, y kept', { x: 100, y: 200 }, { x: 400, y: 200 }],
    ['above the top moves to the margin', { x: 100, y: -50 }, { x: 400, y: 24 }],
    ['below the bottom moves up inside the margin', { x: 100, y: 600 }, { x: 400, y: 1040 - 24 - 680 }],
  ])('%s', (_, current, target) => {
    expect(expandedTargetPosition(area, 1, current, outer)).toEqual(target);
  });
});

it('eases in and out', () => {
  expect([0, 0.25, 0.5, 1].map(easeInOutCubic)).toEqual([0, 0.0625, 0.5, 1]);
});
