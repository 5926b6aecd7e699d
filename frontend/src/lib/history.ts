import type { ChatMessage, HistoryPage, Language } from './types';
import { localeTag } from './language';
import { formatHistoryDay } from './format';

export const HISTORY_PAGE_SIZE = 100;

export interface HistoryStats {
  total: number;
  sent: number;
  received: number;
  totalSize: number;
}

export const emptyStats: HistoryStats = { total: 0, sent: 0, received: 0, totalSize: 0 };

export function statsFromPage(page: HistoryPage): HistoryStats {
  return { total: page.total_count, sent: page.sent_count, received: page.received_count, totalSize: page.total_size };
}

export function adjustHistoryStats(stats: HistoryStats, message: ChatMessage, change: 'add' | 'remove'): HistoryStats {
  const step = change === 'add' ? 1 : -1;
  const size = typeof message.file_size === 'number' && Number.isFinite(message.file_size) ? message.file_size : 0;
  return {
    total: Math.max(0, stats.total + step),
    sent: message.direction === 'send' ? Math.max(0, stats.sent + step) : stats.sent,
    received: message.direction === 'receive' ? Math.max(0, stats.received + step) : stats.received,
    totalSize: Math.max(0, stats.totalSize + step * size),
  };
}

export function matchesQuery(message: ChatMessage, query: string, language: Language): boolean {
  if (!query) return true;
  const locale = localeTag(language);
  return message.file_name.toLocaleLowerCase(locale).includes(query.toLocaleLowerCase(locale));
}

export const newestFirst = (a: ChatMessage, b: ChatMessage) => b.timestamp - a.timestamp;

export function mergePage(loaded: readonly ChatMessage[], page: readonly ChatMessage[]): ChatMessage[] {
  const byId = new Map(page.map((m) => [m.message_id, m]));
  const kept = loaded.map((m) => byId.get(m.message_id) ?? m);
  const known = new Set(loaded.map((m) => m.message_id));
  return [...kept, ...page.filter((m) => !known.has(m.message_id))].sort(newestFirst);
}

// One live update of the loaded list and its totals, for an updated (or deleted) message.
export function applyHistoryEvent(
  messages: readonly ChatMessage[],
  stats: HistoryStats,
  message: ChatMessage,
  kind: 'updated' | 'deleted',
  query: string,
  language: Language,
): { messages: ChatMessage[]; stats: HistoryStats } {
  const matches = matchesQuery(message, query, language);
  const old = messages.find((m) => m.message_id === message.message_id);
  const rest = messages.filter((m) => m.message_id !== message.message_id);
  if (kind === 'deleted') {
    return { messages: rest, stats: matches ? adjustHistoryStats(stats, message, 'remove') : stats };
  }
  let next = stats;
  if (old && matchesQuery(old, query, language)) next = adjustHistoryStats(next, old, 'remove');
  if (matches) next = adjustHistoryStats(next, message, 'add');
  return { messages: matches ? [...rest, message].sort(newestFirst) : rest, stats: next };
}

export type DirectionFilter = 'all' | 'send' | 'receive';
export type DateFilter = 'all' | 'today' | 'week' | 'month';

export function dateFilterStart(filter: DateFilter, now: number): number | null {
  const day = 24 * 60 * 60 * 1000;
  switch (filter) {
    case 'today': {
      const midnight = new Date(now);
      midnight.setHours(0, 0, 0, 0);
      return midnight.getTime();
    }
    case 'week':
      return now - 7 * day;
    case 'month':
      return now - 30 * day;
    default:
      return null;
  }
}

export function filterMessages(
  messages: readonly ChatMessage[],
  direction: DirectionFilter,
  date: DateFilter,
  now: number,
): ChatMessage[] {
  const start = dateFilterStart(date, now);
  return messages.filter(
    (m) => (direction === 'all' || m.direction === direction) && (start === null || m.timestamp >= start),
  );
}

export function groupByDay(
  messages: readonly ChatMessage[],
  language: Language,
  compact = false,
): Array<{ day: string; messages: ChatMessage[] }> {
  const groups: Array<{ day: string; messages: ChatMessage[] }> = [];
  const byDay = new Map<string, ChatMessage[]>();
  for (const message of messages) {
    const day = formatHistoryDay(message.timestamp, language, compact);
    let group = byDay.get(day);
    if (!group) {
      group = [];
      byDay.set(day, group);
      groups.push({ day, messages: group });
    }
    group.push(message);
  }
  return groups;
}

// Totals fold once the list passes 32 pixels and unfold only back at 8 or less; the compact
// history of the Android layout folds them sooner, past 24, and back at 6 or less.
export const statsFold = { fold: 32, unfold: 8 };
export const compactStatsFold = { fold: 24, unfold: 6 };

export function nextStatsCollapsed(collapsed: boolean, scrollTop: number, limits = statsFold): boolean {
  if (!collapsed && scrollTop > limits.fold) return true;
  if (collapsed && scrollTop <= limits.unfold) return false;
  return collapsed;
}

export function historyDeviceLabel(deviceId: string, language: Language): string {
  if (!deviceId) return language === 'zh' ? '未知设备' : 'Unknown device';
  const id = deviceId.slice(0, 8);
  return language === 'zh' ? `设备 ${id}` : `Device ${id}`;
}
