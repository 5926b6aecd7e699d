import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invoke, listen } from '../host';
import type { ChatMessage, HistoryPage, Language } from '../lib/types';
import { pickText } from '../lib/language';
import { friendlyError } from '../lib/errors';
import { asChatMessage, isDeleteLocked } from '../lib/messages';
import {
  HISTORY_PAGE_SIZE, applyHistoryEvent, emptyStats, filterMessages, groupByDay, mergePage, statsFromPage,
  type DateFilter, type DirectionFilter, type HistoryStats,
} from '../lib/history';

// The paged, searchable history list, kept current by the back end's message events.
export function useHistoryFeed(language: Language, compact = false) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [stats, setStats] = useState<HistoryStats>(emptyStats);
  const [searchQuery, setSearchQuery] = useState('');
  const [directionFilter, setDirectionFilter] = useState<DirectionFilter>('all');
  const [dateFilter, setDateFilter] = useState<DateFilter>('all');
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [hasMore, setHasMore] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [error, setError] = useState('');

  // Callbacks started earlier read the newest values through these.
  // `firstPage` numbers the first-page loads: only the newest one's answer is applied, so a
  // search answered late never replaces the list of the search typed after it.
  const state = useRef({ messages, stats, query: '', loadingMore: false, clearing: false, language, firstPage: 0 });
  useLayoutEffect(() => {
    state.current.messages = messages;
    state.current.stats = stats;
    state.current.language = language;
  });
  const update = (next: { messages: ChatMessage[]; stats: HistoryStats }) => {
    state.current.messages = next.messages;
    state.current.stats = next.stats;
    setMessages(next.messages);
    setStats(next.stats);
  };

  const loadPage = useCallback(async (first: boolean) => {
    if (!first && state.current.loadingMore) return;
    const ticket = first ? ++state.current.firstPage : state.current.firstPage;
    const current = () => ticket === state.current.firstPage;
    if (first) setLoading(true);
    else {
      state.current.loadingMore = true;
      setLoadingMore(true);
    }
    setError('');
    try {
      const page = await invoke<HistoryPage>('get_history_page', {
        offset: first ? 0 : state.current.messages.length,
        limit: HISTORY_PAGE_SIZE,
        query: state.current.query || null,
      });
      // A newer search has started: its answer decides the list, this one is dropped.
      if (!current()) return;
      const list = first ? [...page.messages].sort((a, b) => b.timestamp - a.timestamp) : mergePage(state.current.messages, page.messages);
      update({ messages: list, stats: statsFromPage(page) });
      setHasMore(page.has_more);
    } catch (err) {
      if (!current()) return;
      const lang = state.current.language;
      setError(friendlyError(pickText(lang, '加载历史失败', 'Failed to load history'), err, lang));
    } finally {
      if (first) {
        if (current()) setLoading(false);
      } else {
        state.current.loadingMore = false;
        setLoadingMore(false);
      }
    }
  }, []);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first page is asked for when the view opens, its loading state at once
    void loadPage(true);
    const onEvent = (kind: 'updated' | 'deleted') => (payload: unknown) => {
      const message = asChatMessage(payload);
      if (!message) {
        console.error(`Dropped a chat-message-${kind} payload that is not a message:`, payload);
        return;
      }
      const s = state.current;
      update(applyHistoryEvent(s.messages, s.stats, message, kind, s.query, s.language));
    };
    const stops = [listen('chat-message-updated', onEvent('updated')), listen('chat-message-deleted', onEvent('deleted'))];
    return () => stops.forEach((stop) => stop());
  }, [loadPage]);

  const search = useCallback(() => {
    state.current.query = searchQuery.trim();
    void loadPage(true);
  }, [searchQuery, loadPage]);

  const loadMore = useCallback(() => {
    if (hasMore) void loadPage(false);
  }, [hasMore, loadPage]);

  const clearHistory = useCallback(async () => {
    if (state.current.stats.total === 0 || state.current.clearing) return;
    state.current.clearing = true;
    setClearing(true);
    setError('');
    try {
      await invoke('clear_all_history');
      update({ messages: [], stats: emptyStats });
      setHasMore(false);
      setConfirmClear(false);
    } catch (err) {
      const lang = state.current.language;
      setError(friendlyError(pickText(lang, '清空历史失败', 'Failed to clear history'), err, lang));
    } finally {
      state.current.clearing = false;
      setClearing(false);
    }
  }, []);

  const filtered = useMemo(
    // eslint-disable-next-line react-hooks/purity -- a date filter counts back from the moment the list or a filter changed
    () => filterMessages(messages, directionFilter, dateFilter, Date.now()),
    [messages, directionFilter, dateFilter],
  );
  const grouped = useMemo(() => groupByDay(filtered, language, compact), [filtered, language, compact]);
  const hasDeleteLockedMessages = useMemo(() => messages.some(isDeleteLocked), [messages]);

  return {
    messages, stats, searchQuery, setSearchQuery, directionFilter, setDirectionFilter, dateFilter, setDateFilter,
    loading, loadingMore, hasMore, clearing, confirmClear, setConfirmClear, error, grouped, hasDeleteLockedMessages,
    search, loadMore, clearHistory,
  };
}
