// The message list of every device, kept current by history refreshes (one per device at a
// time; the open conversation's every second), the back end's message events and the user's
// own changes. The rules live in lib/messageSync; this hook asks the back end and dispatches.
import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { invoke } from '../host';
import type { ChatMessage, Device, Language } from '../lib/types';
import { pickText } from '../lib/language';
import { friendlyError } from '../lib/errors';
import { isDeleteLocked, summaryOf } from '../lib/messages';
import {
  gatherEvents, initialSyncState, reduceMessageSync, refreshRunsAgain, refreshVerdict, revisionOf, type MessageEvent, type SyncState,
} from '../lib/messageSync';
import type { ScrollState } from '../lib/conversationWindow';
import type { TransferAction } from '../components/MessageCard';
import { nextFrame, pause } from '../lib/theme';
import { preparingPlaceholderIds } from '../android/share';
import type { Banner } from './banner';
import { useStateRef } from './useStateRef';
import { useStore } from './useStore';

interface Options {
  selectedDeviceId: string | undefined;
  currentDeviceRef: { readonly current: Device | null };
  currentLanguage(): Language;
  banner: Banner;
  // Every message a history answer of the device brings has been seen.
  remember(deviceId: string, messages: readonly ChatMessage[]): void;
}

const listsOf = (state: SyncState) => state.lists;

const failurePrefixes: Record<TransferAction, [string, string]> = {
  pause: ['暂停传输失败', 'Failed to pause transfer'],
  resume: ['继续传输失败', 'Failed to resume transfer'],
  cancel: ['取消传输失败', 'Failed to cancel transfer'],
  retry: ['重新发送失败', 'Failed to retry transfer'],
};

export function useMessageSync({ selectedDeviceId, currentDeviceRef, currentLanguage, banner, remember }: Options) {
  const [messages, dispatch, read, dispatchSoon] = useStore(reduceMessageSync, initialSyncState, listsOf, gatherEvents);
  const historyRefreshes = useRef(new Map<string, Promise<boolean>>());
  const [loadingMessageIds, loadingIdsRef, setLoadingMessageIds] = useStateRef<Set<string>>(() => new Set());
  // Each settled refresh redraws the root once, whatever it brought (texts such as a device's
  // "last seen" are read from the clock when drawn). An answer equal to the list changes no list.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // Each conversation's place, handed back when it is opened again. Kept outside the rendered
  // state: storing a place redraws nothing.
  const scrollStates = useRef(new Map<string, ScrollState>());

  const getMessages = useCallback((deviceId: string) => read().lists.get(deviceId) ?? [], [read]);
  const isLoaded = useCallback((deviceId: string) => read().loaded.has(deviceId), [read]);
  const isLocked = useCallback((deviceId: string) => getMessages(deviceId).some(isDeleteLocked), [getMessages]);

  const refreshMessages = useCallback(
    (deviceId: string): Promise<boolean> => {
      const running = historyRefreshes.current.get(deviceId);
      if (running) {
        dispatch({ type: 'refresh-asked', deviceId });
        return running;
      }
      const run = async (): Promise<boolean> => {
        for (let round = 0; ; round += 1) {
          dispatch({ type: 'refresh-round', deviceId });
          const askedAt = revisionOf(read(), deviceId);
          let answer: ChatMessage[];
          try {
            answer = await invoke<ChatMessage[]>('get_chat_history', { deviceId });
          } catch (err) {
            console.error('Failed to refresh messages:', err);
            return false;
          }
          const verdict = refreshVerdict(read(), deviceId, askedAt, round);
          if (verdict === 'ask-again') continue;
          remember(deviceId, answer);
          dispatch({
            type: 'refresh-answered',
            deviceId,
            answer,
            replay: verdict === 'apply-and-replay',
            preparing: preparingPlaceholderIds,
          });
          if (refreshRunsAgain(read(), deviceId, round)) continue;
          dispatch({ type: 'refresh-done', deviceId });
          return true;
        }
      };
      const promise = run().finally(() => {
        historyRefreshes.current.delete(deviceId);
        dispatch({ type: 'refresh-ended', deviceId });
        redraw();
      });
      historyRefreshes.current.set(deviceId, promise);
      dispatch({ type: 'refresh-started', deviceId });
      return promise;
    },
    [dispatch, read, remember],
  );

  useEffect(() => {
    if (!selectedDeviceId) return;
    const timer = setInterval(() => void refreshMessages(selectedDeviceId), 1000);
    return () => clearInterval(timer);
  }, [selectedDeviceId, refreshMessages]);

  // Opening a conversation: a first load shows its loading state (painted first, and for at
  // least 180 ms); a cached one refreshes quietly and keeps its history when that fails.
  const loadConversation = useCallback(
    async (deviceId: string) => {
      const cached = isLoaded(deviceId);
      const startedAt = performance.now();
      if (!cached) {
        setLoadingMessageIds(new Set(loadingIdsRef.current).add(deviceId));
        await nextFrame();
        await nextFrame();
      } else if (loadingIdsRef.current.has(deviceId)) {
        const next = new Set(loadingIdsRef.current);
        next.delete(deviceId);
        setLoadingMessageIds(next);
      }
      const lang = currentLanguage();
      try {
        const ok = await refreshMessages(deviceId);
        if (!ok) {
          if (cached) console.warn('Background message refresh failed; keeping cached history.');
          else banner.show(pickText(lang, '加载历史失败，请稍后重试。', 'Failed to load history. Please try again.'));
        }
      } catch (err) {
        console.error('Failed to load history:', err);
        if (!cached) banner.show(friendlyError(pickText(lang, '加载历史失败', 'Failed to load history'), err, lang));
      }
      if (!cached) {
        const left = 180 - (performance.now() - startedAt);
        if (left > 0) await pause(left);
        const next = new Set(loadingIdsRef.current);
        next.delete(deviceId);
        setLoadingMessageIds(next);
      }
    },
    [isLoaded, refreshMessages, currentLanguage, banner, loadingIdsRef, setLoadingMessageIds],
  );

  // Pause, resume, cancel and retry show their outcome at once, then the selected conversation
  // is read again; a pause the back end answered is held by it, a failed one gives up its mark.
  const onTransferAction = useCallback(
    async (action: TransferAction, messageId: string) => {
      dispatch({ type: 'transfer-action', action, messageId, deviceId: currentDeviceRef.current?.device_id ?? null });
      try {
        await invoke(`${action}_transfer`, { messageId });
        if (action === 'pause') dispatch({ type: 'pause-confirmed', messageId });
      } catch (err) {
        console.error(`Failed to ${action} transfer:`, err);
        if (action === 'pause') dispatch({ type: 'pause-failed', messageId });
        banner.fail(...failurePrefixes[action], err);
      }
      const selected = currentDeviceRef.current;
      if (selected) void refreshMessages(selected.device_id);
    },
    [dispatch, currentDeviceRef, banner, refreshMessages],
  );

  // The events of one run from the back end merge together, at the end of the run.
  const applyEvent = useCallback((event: MessageEvent) => dispatchSoon({ type: 'event', event }), [dispatchSoon]);
  const addMessages = useCallback(
    (deviceId: string, added: ChatMessage[]) => dispatch({ type: 'messages-added', deviceId, messages: added }),
    [dispatch],
  );
  const removeMessages = useCallback(
    (deviceId: string, messageIds: readonly string[]) => dispatch({ type: 'messages-dropped', deviceId, messageIds }),
    [dispatch],
  );
  const dropPlaceholders = useCallback((deviceId: string) => dispatch({ type: 'placeholders-dropped', deviceId }), [dispatch]);

  // An emptied conversation has no place to come back to: new messages show from the end.
  // Both answer the messages the device's list held.
  const clearConversation = useCallback(
    (deviceId: string) => {
      const removed = getMessages(deviceId);
      scrollStates.current.delete(deviceId);
      dispatch({ type: 'cleared', deviceId });
      return removed;
    },
    [getMessages, dispatch],
  );
  const forgetDevice = useCallback(
    (deviceId: string) => {
      const removed = getMessages(deviceId);
      dispatch({ type: 'device-removed', deviceId });
      return removed;
    },
    [getMessages, dispatch],
  );

  const scrollStateOf = useCallback((deviceId: string) => scrollStates.current.get(deviceId), []);
  const onScrollStateChange = useCallback((deviceId: string, state: ScrollState) => {
    scrollStates.current.set(deviceId, state);
  }, []);

  // The same set while its members stay, so that an arrival redraws nothing that only reads it
  // (device ids hold no line break).
  const lockedKey = useMemo(
    () => [...messages].filter(([, list]) => summaryOf(list).locked > 0).map(([deviceId]) => deviceId).join('\n'),
    [messages],
  );
  const deleteLockedDeviceIds = useMemo(() => new Set(lockedKey ? lockedKey.split('\n') : []), [lockedKey]);

  return {
    messages,
    loadingMessageIds,
    deleteLockedDeviceIds,
    getMessages,
    isLoaded,
    isLocked,
    refreshMessages,
    loadConversation,
    onTransferAction,
    applyEvent,
    addMessages,
    removeMessages,
    dropPlaceholders,
    clearConversation,
    forgetDevice,
    scrollStateOf,
    onScrollStateChange,
  };
}

export type MessageSync = ReturnType<typeof useMessageSync>;
