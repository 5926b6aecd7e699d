import { useState } from 'react';
import { ArrowDown, ArrowUp, Clock, Inbox, Loader2, Search, Trash2, X } from 'lucide-react';
import type { ChatMessage, Language } from '../lib/types';
import { useLanguage } from '../context';
import { englishCount, pickText } from '../lib/language';
import { formatBytesShort, formatHistoryTime } from '../lib/format';
import { transferErrorText } from '../lib/errors';
import { compactStatsFold, historyDeviceLabel, nextStatsCollapsed, statsFold, type DateFilter, type DirectionFilter } from '../lib/history';
import { useHistoryFeed } from './useHistoryFeed';
import { CopyTextButton, FileKindIcon } from './MessageCard';
import { EmptyState } from './PaneStates';
import { PaneHeader } from './PaneHeader';

const clearLockedText = (language: Language) =>
  pickText(language, '传输中不能清空，请先取消或等待完成', 'Transfers in progress cannot be cleared. Cancel them or wait until they finish.');

// `compact` is the Android layout's form: no page header, and its totals fold away sooner.
export function HistoryView({ deviceNames, onCollapse, compact = false }: { deviceNames: Record<string, string>; onCollapse?: () => void; compact?: boolean }) {
  const language = useLanguage();
  const feed = useHistoryFeed(language, compact);
  const [collapsed, setCollapsed] = useState(false);
  const locked = feed.hasDeleteLockedMessages;
  const clearDisabled = feed.stats.total === 0 || feed.clearing || locked;

  const directionItems: Array<{ value: DirectionFilter; label: string }> = [
    { value: 'all', label: pickText(language, '全部', 'All') },
    { value: 'send', label: pickText(language, '发送', 'Sent') },
    { value: 'receive', label: pickText(language, '接收', 'Received') },
  ];
  const dateItems: Array<{ value: DateFilter; label: string }> = [
    { value: 'all', label: pickText(language, '全部日期', 'All dates') },
    { value: 'today', label: pickText(language, '今天', 'Today') },
    { value: 'week', label: pickText(language, '7 天', '7 days') },
    { value: 'month', label: pickText(language, '30 天', '30 days') },
  ];

  return (
    <section className="flex h-full flex-col bg-slate-50" aria-label={pickText(language, '传输历史', 'Transfer History')}>
      {compact ? (
        // The phone screen has no page header: the tab bar already names it, and the feed needs
        // the height. The heading stays for assistive technology.
        <h1 className="sr-only">{pickText(language, '传输历史', 'Transfer History')}</h1>
      ) : (
        <PaneHeader
          icon={<Clock className="h-5 w-5" aria-hidden="true" />}
          iconTone="bg-blue-100 text-blue-700"
          title={pickText(language, '传输历史', 'Transfer History')}
          subtitle={pickText(language, '查看所有文字和文件传输记录', 'View all text and file transfer records')}
          onCollapse={onCollapse}
        />
      )}

      <div className="mx-auto flex w-full max-w-4xl flex-none flex-col gap-3 px-5 pt-4">
        <div className="desktop-history-stats" data-collapsed={collapsed ? 'true' : 'false'}>
          <div className="grid grid-cols-2 gap-3 min-[1280px]:grid-cols-4">
            <StatTile label={pickText(language, '总数', 'Total')} value={String(feed.stats.total)} />
            <StatTile label={pickText(language, '发送', 'Sent')} value={String(feed.stats.sent)} />
            <StatTile label={pickText(language, '接收', 'Received')} value={String(feed.stats.received)} />
            <StatTile label={pickText(language, '总流量', 'Total Size')} value={formatBytesShort(feed.stats.totalSize)} />
          </div>
        </div>

        <div className="flex flex-col gap-2 min-[1536px]:flex-row min-[1536px]:items-center">
          <form
            role="search"
            className="flex flex-1 gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              feed.search();
            }}
          >
            <label className="relative flex-1">
              <span className="sr-only">{pickText(language, '搜索文件名或文字内容', 'Search file names or text')}</span>
              <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-slate-500" aria-hidden="true" />
              <input
                type="text"
                value={feed.searchQuery}
                onChange={(e) => feed.setSearchQuery(e.target.value)}
                placeholder={pickText(language, '搜索文件名或文字内容', 'Search file names or text')}
                className="h-9 w-full rounded-lg pl-9 pr-3 text-sm"
              />
            </label>
            <button type="submit" className="h-9 rounded-lg bg-slate-900 px-4 text-sm font-medium text-white">
              {pickText(language, '搜索', 'Search')}
            </button>
          </form>
          {feed.error && (
            <p role="alert" className="rounded-full border border-red-200 bg-red-50 px-3 py-1 text-xs text-red-700">{feed.error}</p>
          )}
          <div className="flex flex-wrap items-center gap-2">
            <SegmentedControl label={pickText(language, '方向', 'Direction')} items={directionItems} value={feed.directionFilter} onChange={feed.setDirectionFilter} />
            <span className="text-xs text-slate-500">{pickText(language, '日期', 'Date')}</span>
            <SegmentedControl label={pickText(language, '日期', 'Date')} items={dateItems} value={feed.dateFilter} onChange={feed.setDateFilter} />
            <div className="ml-auto flex items-center gap-1">
              {feed.confirmClear ? (
                <>
                  <button type="button" onClick={() => feed.setConfirmClear(false)} aria-label={pickText(language, '取消清空', 'Cancel clearing')} className="flex h-8 w-8 items-center justify-center rounded-lg text-slate-600 hover:bg-slate-100">
                    <X className="h-4 w-4" aria-hidden="true" />
                  </button>
                  <button type="button" disabled={clearDisabled} data-tip={locked ? clearLockedText(language) : undefined} onClick={() => void feed.clearHistory()} className="h-8 rounded-lg bg-red-600 px-3 text-xs font-medium text-white">
                    {pickText(language, '确认清空', 'Clear')}
                  </button>
                </>
              ) : (
                <button
                  type="button"
                  disabled={clearDisabled}
                  data-tip={locked ? clearLockedText(language) : undefined}
                  onClick={() => feed.setConfirmClear(true)}
                  className="flex h-8 items-center gap-1 rounded-lg border border-slate-200 bg-white px-3 text-xs font-medium text-red-700 hover:bg-red-50"
                >
                  <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />
                  {pickText(language, '清空历史', 'Clear History')}
                </button>
              )}
            </div>
          </div>
        </div>
      </div>

      <div
        className="smooth-scroll min-h-0 flex-1 overflow-y-auto"
        data-testid="history-list"
        onScroll={(e) => {
          const top = e.currentTarget.scrollTop;
          setCollapsed((value) => nextStatsCollapsed(value, top, compact ? compactStatsFold : statsFold));
        }}
      >
        <div className="mx-auto w-full max-w-4xl px-5 py-4">
          {feed.loading ? (
            <div role="status" aria-live="polite">
              <EmptyState icon={<Loader2 className="h-6 w-6 animate-spin" aria-hidden="true" />} title={pickText(language, '加载历史中...', 'Loading history...')} />
            </div>
          ) : feed.grouped.length > 0 ? (
            <div className="flex flex-col gap-5">
              {feed.grouped.map((group) => (
                <section key={group.day} aria-label={group.day}>
                  <div className="mb-2 flex items-center gap-3">
                    <h3 className="text-xs font-semibold text-slate-700">{group.day}</h3>
                    <div className="h-px flex-1 bg-slate-200" />
                    <span className="text-xs text-slate-500">{pickText(language, `${group.messages.length} 条`, englishCount(group.messages.length, 'record', 'records'))}</span>
                  </div>
                  <ul className="flex flex-col gap-2">
                    {group.messages.map((message) => (
                      <HistoryRow key={message.message_id} message={message} peerName={deviceNames[message.device_id] ?? historyDeviceLabel(message.device_id, language)} />
                    ))}
                  </ul>
                </section>
              ))}
            </div>
          ) : (
            <EmptyState
              icon={<Inbox className="h-6 w-6" aria-hidden="true" />}
              title={pickText(language, '暂无传输记录', 'No transfer records')}
              hint={pickText(language, '完成一次文字或文件传输后会显示在这里', 'Completed text and file transfers will appear here.')}
            />
          )}
          {!feed.loading && feed.hasMore && (
            <div className="mt-4 flex justify-center">
              <button type="button" disabled={feed.loadingMore} onClick={feed.loadMore} className="h-9 rounded-lg border border-slate-200 bg-white px-4 text-sm font-medium text-slate-700 hover:bg-slate-100">
                {feed.loadingMore ? pickText(language, '加载中...', 'Loading...') : pickText(language, '加载更多', 'Load more')}
              </button>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}

function StatTile({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-xl border border-slate-200 bg-white px-4 py-3">
      <p className="text-xs text-slate-500">{label}</p>
      <p className="mt-1 text-lg font-semibold text-slate-900">{value}</p>
    </div>
  );
}

function SegmentedControl<T extends string>({ label, items, value, onChange }: { label: string; items: Array<{ value: T; label: string }>; value: T; onChange: (value: T) => void }) {
  return (
    <div role="group" aria-label={label} className="flex rounded-lg bg-slate-100 p-0.5">
      {items.map((item) => (
        <button
          key={item.value}
          type="button"
          aria-pressed={item.value === value}
          onClick={() => onChange(item.value)}
          className={`rounded-md px-2.5 py-1 text-xs font-medium ${item.value === value ? 'bg-white text-slate-900 shadow-sm' : 'text-slate-600 hover:text-slate-900'}`}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

export function statusBadge(status: string, language: Language): { label: string; tone: string } {
  switch (status) {
    case 'pending': return { label: pickText(language, '等待', 'Waiting'), tone: 'bg-blue-50 text-blue-700' };
    case 'transferring': return { label: pickText(language, '传输中', 'Transferring'), tone: 'bg-blue-50 text-blue-700' };
    case 'completed': return { label: pickText(language, '完成', 'Done'), tone: 'bg-emerald-50 text-emerald-700' };
    case 'failed': return { label: pickText(language, '失败', 'Failed'), tone: 'bg-red-50 text-red-700' };
    case 'paused': return { label: pickText(language, '暂停', 'Paused'), tone: 'bg-amber-50 text-amber-700' };
    case 'canceled': return { label: pickText(language, '已取消', 'Canceled'), tone: 'bg-slate-100 text-slate-600' };
    default: return { label: status, tone: 'bg-slate-100 text-slate-600' };
  }
}

function HistoryRow({ message, peerName }: { message: ChatMessage; peerName: string }) {
  const language = useLanguage();
  const own = message.direction === 'send';
  const isText = message.file_type === 'text';
  const badge = statusBadge(message.status, language);
  return (
    <li className="flex flex-col gap-1">
      <p className={`flex items-center gap-1 text-xs ${own ? 'justify-end text-blue-700' : 'text-emerald-700'}`}>
        {own ? <ArrowUp className="h-3 w-3" aria-hidden="true" /> : <ArrowDown className="h-3 w-3" aria-hidden="true" />}
        {own ? pickText(language, '发送', 'Sent') : pickText(language, '接收', 'Received')}
      </p>
      <div className="group rounded-xl border border-slate-200 bg-white px-3 py-2.5">
        <div className="flex items-start gap-3">
          <div className={`flex h-9 w-9 flex-none items-center justify-center rounded-lg ${own ? 'bg-blue-100 text-blue-700' : 'bg-emerald-100 text-emerald-700'}`}>
            <FileKindIcon kind={message.file_type} className="h-4 w-4" />
          </div>
          <div className="min-w-0 flex-1">
            {isText ? (
              <p className="select-text whitespace-pre-wrap break-words text-sm text-slate-800 [overflow-wrap:anywhere]">{message.file_name}</p>
            ) : (
              <p className="break-all text-sm font-medium text-slate-900">{message.file_name}</p>
            )}
            <p className="mt-1 flex flex-wrap items-center gap-x-2 gap-y-0.5 text-xs text-slate-500">
              <span>{pickText(language, `设备：${peerName}`, `Device: ${peerName}`)}</span>
              {!isText && <span>{formatBytesShort(message.file_size)}</span>}
              <span>{formatHistoryTime(message.timestamp, language)}</span>
              <span className={`rounded-full px-2 py-0.5 font-medium ${badge.tone}`}>{badge.label}</span>
            </p>
            {message.error && (
              <p className="mt-1 text-xs text-red-700">{transferErrorText(message.error, undefined, language)}</p>
            )}
          </div>
          {isText && <CopyTextButton text={message.file_name} />}
        </div>
      </div>
    </li>
  );
}
