import { describe, expect, it } from 'vitest';
import {
  adjustHistoryStats, applyHistoryEvent, dateFilterStart, emptyStats, filterMessages, groupByDay, historyDeviceLabel,
  compactStatsFold, matchesQuery, mergePage, nextStatsCollapsed, statsFold,
} from '../../src/lib/history';
import type { ChatMessage } from '../../src/lib/types';

const msg = (over: Partial<ChatMessage> = {}): ChatMessage => ({
  message_id: 'm1', device_id: 'd1', file_id: 'f1', file_name: 'report.pdf', file_size: 100, file_type: 'document',
  direction: 'send', status: 'completed', timestamp: 1000, ...over,
});

describe('adjustHistoryStats', () => {
  it.each([
    ['adds a sent file', { total: 1, sent: 1, received: 0, totalSize: 10 }, msg(), 'add', { total: 2, sent: 2, received: 0, totalSize: 110 }],
    ['removes a received file', { total: 2, sent: 1, received: 1, totalSize: 200 }, msg({ direction: 'receive' }), 'remove', { total: 1, sent: 1, received: 0, totalSize: 100 }],
    ['never below zero', emptyStats, msg({ file_size: 500 }), 'remove', emptyStats],
  ] as const)('%s', (_, stats, message, change, expected) => {
    expect(adjustHistoryStats(stats, message, change)).toEqual(expected);
  });
});

describe('live history updates under a query', () => {
  const stats = { total: 1, sent: 1, received: 0, totalSize: 100 };
  it.each([
    ['a new message outside the query is neither listed nor counted', [msg()], msg({ message_id: 'x', file_name: 'holiday.jpg' }), 'updated', 'report', ['m1'], stats],
    ['a status change of a listed match keeps the totals', [msg({ status: 'transferring' })], msg(), 'updated', 'report', ['m1'], stats],
    ['an unloaded match counts as added', [msg()], msg({ message_id: 'n', timestamp: 5 }), 'updated', 'report', ['m1', 'n'], { total: 2, sent: 2, received: 0, totalSize: 200 }],
    ['a rename out of the query removes it', [msg()], msg({ file_name: 'other' }), 'updated', 'report', [], { total: 0, sent: 0, received: 0, totalSize: 0 }],
    ['a deletion lowers the totals', [msg()], msg(), 'deleted', '', [], { total: 0, sent: 0, received: 0, totalSize: 0 }],
    ['newest first', [msg()], msg({ message_id: 'late', timestamp: 9000 }), 'updated', '', ['late', 'm1'], { total: 2, sent: 2, received: 0, totalSize: 200 }],
  ] as const)('%s', (_, list, message, kind, query, ids, expected) => {
    const next = applyHistoryEvent(list, stats, message, kind, query, 'en');
    expect(next.messages.map((m) => m.message_id)).toEqual(ids);
    expect(next.stats).toEqual(expected);
  });

  it('matches case-insensitively and anything for an empty query', () => {
    expect(matchesQuery(msg({ file_name: 'Q3 REPORT' }), 'report', 'en')).toBe(true);
    expect(matchesQuery(msg({ file_name: 'x' }), '', 'en')).toBe(true);
  });
});

describe('pages, filters and groups', () => {
  it('a further page replaces known ids and adds the rest, newest first', () => {
    const merged = mergePage([msg({ message_id: 'a', timestamp: 3 }), msg({ message_id: 'b', timestamp: 2 })], [msg({ message_id: 'b', timestamp: 2, status: 'failed' }), msg({ message_id: 'c', timestamp: 1 })]);
    expect(merged.map((m) => [m.message_id, m.status])).toEqual([['a', 'completed'], ['b', 'failed'], ['c', 'completed']]);
  });

  const now = new Date(2026, 11, 16, 9, 30).getTime();
  const midnight = new Date(2026, 11, 16).getTime();
  it.each([
    ['all', null],
    ['today', midnight],
    ['week', now - 7 * 86_400_000],
    ['month', now - 30 * 86_400_000],
  ] as const)('date filter %s', (filter, start) => {
    expect(dateFilterStart(filter, now)).toBe(start);
  });

  it('filters by direction and from the start on', () => {
    const list = [msg({ message_id: 'today', timestamp: midnight }), msg({ message_id: 'yesterday', timestamp: midnight - 1 }), msg({ message_id: 'in', direction: 'receive', timestamp: now })];
    expect(filterMessages(list, 'all', 'today', now).map((m) => m.message_id)).toEqual(['today', 'in']);
    expect(filterMessages(list, 'send', 'all', now).map((m) => m.message_id)).toEqual(['today', 'yesterday']);
  });

  it('groups by day in order of first appearance', () => {
    const day = (d: number, h: number) => new Date(2026, 11, d, h).getTime();
    const groups = groupByDay([msg({ message_id: 'a', timestamp: day(16, 9) }), msg({ message_id: 'b', timestamp: day(16, 8) }), msg({ message_id: 'c', timestamp: day(15, 8) })], 'en');
    expect(groups.map((g) => [g.day, g.messages.length])).toEqual([['December 16, 2026', 2], ['December 15, 2026', 1]]);
  });

  it.each([
    ['desktop', false, 40, true], ['desktop', false, 32, false], ['desktop', true, 20, true], ['desktop', true, 8, false], ['desktop', true, 0, false],
    ['compact', false, 25, true], ['compact', false, 24, false], ['compact', true, 7, true], ['compact', true, 6, false],
  ] as const)('%s totals folded %s at %d px → %s', (form, collapsed, top, next) => {
    expect(nextStatsCollapsed(collapsed, top, form === 'compact' ? compactStatsFold : statsFold)).toBe(next);
  });

  it.each([
    ['0123456789abcdef', 'en', 'Device 01234567'],
    ['0123456789abcdef', 'zh', '设备 01234567'],
    ['', 'en', 'Unknown device'],
    ['', 'zh', '未知设备'],
  ] as const)('label of unknown device %s in %s', (id, language, label) => {
    expect(historyDeviceLabel(id, language)).toBe(label);
  });
});
