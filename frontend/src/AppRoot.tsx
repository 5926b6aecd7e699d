// The page's root: it owns every piece of state that more than one view needs, runs start-up,
// keeps the device list and the open conversation current, and is the only place that calls
// the back end for the views' actions.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { invoke, listen, hostWindow, openDialog } from './host';
import { LanguageContext } from './context';
import type { ChatMessage, Device, Language, Settings, View } from './lib/types';
import { localeTag, normalizeLanguage, pickText } from './lib/language';
import { deviceDisplayName, sameDevice } from './lib/devices';
import { friendlyError } from './lib/errors';
import {
  applyPausedOverride, asChatMessage, isDeleteLocked, mergeEventMessage, mergeProgress, placeholderPrefix, sameMessages,
  setOptimisticStatus,
} from './lib/messages';
import { normalizeLineBreaks, placeholderMessages } from './lib/compose';
import type { PickKind } from './components/Composer';
import type { TransferAction } from './components/MessageCard';
import { loadLanguage, loadMessageDrafts, saveLanguage, saveMessageDrafts, withDraft } from './lib/storage';
import { invokeWithRetry } from './lib/retry';
import { LatestSaveQueue } from './lib/saveQueue';
import { DeviceRequests, DiscoveryBurst } from './lib/deviceRequests';
import {
  compactAnimation, compactTargetWidth, expandAnimation, expandedMinimum, expandedTargetWidth, minimumHeight,
} from './lib/windowLayout';
import { applyTheme, nextFrame, pause, prefersReducedMotion, requestNotificationPermission } from './lib/theme';
import { DeviceSidebar } from './components/DeviceSidebar';
import { ConversationView } from './components/ConversationView';
import { HistoryView } from './components/HistoryView';
import { SettingsPage } from './components/SettingsPage';
import { ErrorBanner } from './components/ErrorBanner';
import { PaneBoundary } from './components/PaneBoundary';
import { EmptyPane, HistoryLoadingSkeleton } from './components/PaneStates';
import { PaneDivider } from './components/PaneDivider';
import { useFileDrops } from './components/useFileDrops';
import type { ScrollState } from './lib/conversationWindow';
import { useUpdateCheck } from './components/useUpdateCheck';
import { showTransferNotification } from './lib/notifications';
import { isMobileRuntime } from './android/bridge';
import { keepPreparing } from './android/share';
import { useAndroidHost } from './android/useAndroidHost';
import { MobileShell } from './android/MobileShell';

type Messages = Map<string, ChatMessage[]>;

// State that both renders and must be read synchronously by callbacks started earlier.
function useStateRef<T>(initial: T): [T, { readonly current: T }, (next: T) => void] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, ref, set];
}

const maxRefreshRounds = 3;

export function AppRoot() {
  // First, so that the start-up check starts before the settings are read.
  const { updateStatus, updateResult, onCheckUpdates } = useUpdateCheck();
  const [devices, devicesRef, setDevices] = useStateRef<Device[]>([]);
  const [currentDevice, currentDeviceRef, setCurrentDevice] = useStateRef<Device | null>(null);
  const [currentView, currentViewRef, setCurrentView] = useStateRef<View>('devices');
  const [messages, messagesRef, setMessages] = useStateRef<Messages>(new Map());
  const [drafts, draftsRef, setDrafts] = useStateRef<Record<string, string>>(loadMessageDrafts());
  const [unreadCounts, unreadRef, setUnreadCounts] = useStateRef<Record<string, number>>({});
  const [loadingMessageIds, loadingIdsRef, setLoadingMessageIds] = useStateRef<Set<string>>(new Set());
  const [settings, settingsRef, setSettings] = useStateRef<Settings | null>(null);
  const [storedLanguage, storedLanguageRef, setStoredLanguage] = useStateRef<Language>(loadLanguage());
  const [loading, setLoading] = useState(true);
  const [isDiscovering, setIsDiscovering] = useState(false);
  const [startupCountdown, setStartupCountdown] = useState(0);
  const [refreshCountdown, setRefreshCountdown] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [deletingIds, deletingRef, setDeletingIds] = useStateRef<Set<string>>(new Set());
  const [width, setWidth] = useState(380);
  const [paneClosing, setPaneClosing] = useState(false);
  const [paneReady, setPaneReady] = useState(false);
  const [maximized, , setMaximized] = useStateRef(false);
  const [, setLoadedTick] = useState(0);
  const [sending, sendingRef, setSending] = useStateRef(false);
  const [sendingText, sendingTextRef, setSendingText] = useStateRef(false);

  const language: Language = settings ? normalizeLanguage(settings.language) : storedLanguage;
  const languageRef = useRef(language);
  languageRef.current = language;

  // Bookkeeping that is never shown.
  const hiddenDeviceIds = useRef(new Set<string>());
  const pinnedDeviceIds = useRef(new Set<string>());
  const knownMessageIds = useRef(new Set<string>());
  const knownStatuses = useRef(new Map<string, string>());
  const pausedOverrides = useRef(new Set<string>());
  const revisions = useRef(new Map<string, number>());
  const historyRefreshes = useRef(new Map<string, Promise<boolean>>());
  const refreshAgain = useRef(new Set<string>());
  const eventsDuringRefresh = useRef(new Map<string, Array<{ kind: 'updated' | 'deleted'; message: ChatMessage }>>());
  const loadedHistory = useRef(new Set<string>());
  const liveUnread = useRef(new Map<string, number>());
  const unreadBaselineDone = useRef(new Set<string>());
  const unreadPass = useRef<Promise<void> | null>(null);
  const unreadPassAgain = useRef(false);
  const layoutRequest = useRef(0);
  const navigationRequest = useRef(0);
  const savedWindowPosition = useRef<{ x: number; y: number } | null>(null);
  const collapsedByUser = useRef(false);
  const layoutRun = useRef(0);
  const firstLayout = useRef(true);
  // Each conversation's place, handed back when it is opened again; keeping it redraws nothing.
  const scrollStates = useRef(new Map<string, ScrollState>());

  const deleteLockedDeviceIds = useMemo(() => {
    const locked = new Set<string>();
    for (const [deviceId, list] of messages) if (list.some(isDeleteLocked)) locked.add(deviceId);
    return locked;
  }, [messages]);
  const lockedRef = useRef(deleteLockedDeviceIds);
  lockedRef.current = deleteLockedDeviceIds;

  const deviceNames = useMemo(
    () => Object.fromEntries(devices.map((d) => [d.device_id, deviceDisplayName(d, language)])),
    [devices, language],
  );

  const showError = useCallback((text: string | null) => setError(text), []);

  // ---- Device list -------------------------------------------------------------------------

  const applyDeviceList = useCallback(
    (answered: Device[]) => {
      const list = answered.filter((d) => !hiddenDeviceIds.current.has(d.device_id));
      const pinned = devicesRef.current.filter((d) => pinnedDeviceIds.current.has(d.device_id));
      setDevices([...list, ...pinned]);
      const selected = currentDeviceRef.current;
      if (!selected || pinnedDeviceIds.current.has(selected.device_id)) return;
      const next =
        list.find((d) => d.device_id === selected.device_id) ?? list.find((d) => sameDevice(d, selected)) ?? null;
      setCurrentDevice(next);
    },
    [devicesRef, currentDeviceRef, setDevices, setCurrentDevice],
  );

  const startupBurst = useRef<DiscoveryBurst | null>(null);
  const refreshBurst = useRef<DiscoveryBurst | null>(null);
  const burstActive = () => Boolean(startupBurst.current?.active || refreshBurst.current?.active);

  const requests = useRef<DeviceRequests | null>(null);
  if (!requests.current) {
    requests.current = new DeviceRequests({
      invoke: (command) => invoke<Device[]>(command),
      apply: (list) => applyDeviceList(list),
      setDiscovering: setIsDiscovering,
      burstActive,
    });
  }
  const deviceRequests = requests.current;

  if (!startupBurst.current) {
    const make = (setCountdown: (n: number) => void) =>
      new DiscoveryBurst({
        triggerDiscovery: () => void deviceRequests.triggerDiscovery(),
        forceRefresh: () => void deviceRequests.forceRefreshDevices(),
        setCountdown,
        started: () => setIsDiscovering(true),
        stopped: () => setIsDiscovering(burstActive() || deviceRequests.discoveryUnderWay()),
      });
    startupBurst.current = make(setStartupCountdown);
    refreshBurst.current = make(setRefreshCountdown);
  }

  // ---- Messages ----------------------------------------------------------------------------

  const setDeviceMessages = useCallback(
    (deviceId: string, list: ChatMessage[]) => {
      const next = new Map(messagesRef.current);
      next.set(deviceId, list);
      setMessages(next);
    },
    [messagesRef, setMessages],
  );

  const bumpRevision = useCallback((deviceId: string) => {
    revisions.current.set(deviceId, (revisions.current.get(deviceId) ?? 0) + 1);
    if (historyRefreshes.current.has(deviceId)) refreshAgain.current.add(deviceId);
  }, []);

  const remember = (message: ChatMessage) => {
    knownMessageIds.current.add(message.message_id);
    knownStatuses.current.set(message.message_id, message.status);
  };

  const mergeIntoList = useCallback(
    (kind: 'updated' | 'deleted', message: ChatMessage) => {
      const current = messagesRef.current.get(message.device_id);
      if (kind === 'deleted') {
        setDeviceMessages(message.device_id, (current ?? []).filter((m) => m.message_id !== message.message_id));
        return;
      }
      const entry = current?.find((m) => m.message_id === message.message_id);
      const shown = applyPausedOverride(message, pausedOverrides.current, entry);
      setDeviceMessages(message.device_id, mergeEventMessage(current, shown));
    },
    [messagesRef, setDeviceMessages],
  );

  const refreshMessages = useCallback(
    (deviceId: string): Promise<boolean> => {
      const running = historyRefreshes.current.get(deviceId);
      if (running) {
        refreshAgain.current.add(deviceId);
        return running;
      }
      const run = async (): Promise<boolean> => {
        // A refresh whose answer was overtaken re-asks, but only a few times: while progress
        // events keep coming it would never settle, so then the answer is applied and the
        // events that came meanwhile are replayed on top of it.
        for (let round = 0; ; round += 1) {
          refreshAgain.current.delete(deviceId);
          eventsDuringRefresh.current.set(deviceId, []);
          const revision = revisions.current.get(deviceId) ?? 0;
          let answer: ChatMessage[];
          try {
            answer = await invoke<ChatMessage[]>('get_chat_history', { deviceId });
          } catch (err) {
            console.error('Failed to refresh messages:', err);
            return false;
          }
          const overtaken = (revisions.current.get(deviceId) ?? 0) !== revision;
          if (overtaken && round < maxRefreshRounds) continue;
          const replay = overtaken ? (eventsDuringRefresh.current.get(deviceId) ?? []) : [];
          answer.forEach(remember);
          loadedHistory.current.add(deviceId);
          const current = messagesRef.current.get(deviceId) ?? [];
          const byId = new Map(current.map((m) => [m.message_id, m]));
          const built = answer.map((m) => {
            const old = byId.get(m.message_id);
            const shown = applyPausedOverride(m, pausedOverrides.current, old);
            return old ? mergeProgress(old, shown) : shown;
          });
          built.push(...keepPreparing(current, answer));
          if (!sameMessages(built, current)) setDeviceMessages(deviceId, built);
          for (const event of replay) mergeIntoList(event.kind, event.message);
          if (refreshAgain.current.has(deviceId) && round < maxRefreshRounds) continue;
          refreshAgain.current.delete(deviceId);
          return true;
        }
      };
      const promise = run().finally(() => {
        historyRefreshes.current.delete(deviceId);
        eventsDuringRefresh.current.delete(deviceId);
        setLoadedTick((n) => n + 1);
      });
      historyRefreshes.current.set(deviceId, promise);
      return promise;
    },
    [messagesRef, setDeviceMessages, mergeIntoList],
  );

  const openDeviceId = () => (currentViewRef.current === 'devices' ? currentDeviceRef.current?.device_id : undefined);

  const reconcileUnread = useCallback(
    async (ids: string[]): Promise<void> => {
      if (ids.length === 0) return;
      if (unreadPass.current) {
        unreadPassAgain.current = true;
        await unreadPass.current;
        return;
      }
      const pass = async () => {
        do {
          unreadPassAgain.current = false;
          const open = openDeviceId();
          const counts = await Promise.all(
            ids.map(async (deviceId) => {
              try {
                const answer = await invoke<ChatMessage[]>('get_chat_history', { deviceId });
                const counting = unreadBaselineDone.current.has(deviceId) && deviceId !== open;
                const fresh = counting
                  ? answer.filter((m) => !knownMessageIds.current.has(m.message_id) && m.direction === 'receive').length
                  : 0;
                answer.forEach(remember);
                unreadBaselineDone.current.add(deviceId);
                return [deviceId, fresh] as const;
              } catch (err) {
                console.error(`Failed to reconcile unread messages for ${deviceId}:`, err);
                return [deviceId, 0] as const;
              }
            }),
          );
          const next = { ...unreadRef.current };
          let changed = false;
          for (const [deviceId, count] of counts) {
            if (count > 0) {
              next[deviceId] = (next[deviceId] ?? 0) + count;
              changed = true;
            }
          }
          if (changed) setUnreadCounts(next);
        } while (unreadPassAgain.current);
      };
      unreadPass.current = pass().finally(() => {
        unreadPass.current = null;
      });
      await unreadPass.current;
    },
    [unreadRef, setUnreadCounts],
  );

  const resetUnread = useCallback(
    (deviceId: string) => {
      liveUnread.current.delete(deviceId);
      if (unreadRef.current[deviceId]) setUnreadCounts({ ...unreadRef.current, [deviceId]: 0 });
    },
    [unreadRef, setUnreadCounts],
  );

  // Every message event first marks the device's list as changed and is kept for a refresh
  // under way to replay.
  const readEventMessage = (kind: 'updated' | 'deleted', payload: unknown): ChatMessage | null => {
    const message = asChatMessage(payload);
    if (!message) {
      console.error(`Dropped a chat-message-${kind} payload that is not a message:`, payload);
      return null;
    }
    bumpRevision(message.device_id);
    eventsDuringRefresh.current.get(message.device_id)?.push({ kind, message });
    return message;
  };

  const onMessageUpdated = useCallback(
    (payload: unknown) => {
      const message = readEventMessage('updated', payload);
      if (!message) return;
      const isNew = !knownMessageIds.current.has(message.message_id);
      const previousStatus = knownStatuses.current.get(message.message_id);
      remember(message);
      try {
        showTransferNotification(settingsRef.current, message, isNew, previousStatus);
      } catch (err) {
        console.error('Failed to show notification:', err);
      }
      if (isNew && message.direction === 'receive' && message.device_id !== openDeviceId()) {
        const live = (liveUnread.current.get(message.device_id) ?? 0) + 1;
        liveUnread.current.set(message.device_id, live);
        const entry = unreadRef.current[message.device_id] ?? 0;
        setUnreadCounts({ ...unreadRef.current, [message.device_id]: Math.max(entry, live) });
      }
      mergeIntoList('updated', message);
    },
    [bumpRevision, mergeIntoList, unreadRef, setUnreadCounts],
  );

  const onMessageDeleted = useCallback(
    (payload: unknown) => {
      const message = readEventMessage('deleted', payload);
      if (!message) return;
      knownMessageIds.current.delete(message.message_id);
      knownStatuses.current.delete(message.message_id);
      mergeIntoList('deleted', message);
    },
    [bumpRevision, mergeIntoList],
  );

  // ---- Window layout -----------------------------------------------------------------------

  const setWindowLayout = useCallback(
    async (layout: 'compact' | 'expanded', sidebarWidth: number = width): Promise<boolean> => {
      const mine = ++layoutRequest.current;
      const isCurrent = () => layoutRequest.current === mine;
      const animator = { isCurrent, nextFrame, now: () => performance.now() };
      const compact = compactTargetWidth(sidebarWidth);
      try {
        let full = false;
        try {
          full = (await hostWindow.isMaximized()) || (await hostWindow.isFullscreen());
        } catch {
          full = false;
        }
        setMaximized(full);
        if (full) return layout === 'expanded' ? isCurrent() : false;
        if (layout === 'compact') {
          await hostWindow.setMinSize({ width: compact, height: minimumHeight });
          if (!isCurrent()) return false;
          const done = await compactAnimation(hostWindow, animator, compact, savedWindowPosition.current, devicePixelRatio);
          if (!done || !isCurrent()) return false;
          savedWindowPosition.current = null;
          return true;
        }
        if (!savedWindowPosition.current) {
          let position: { x: number; y: number } | null = null;
          try {
            position = await hostWindow.outerPosition();
          } catch {
            position = null;
          }
          if (!isCurrent()) return false;
          savedWindowPosition.current = position;
        }
        let monitor = null;
        try {
          monitor = await hostWindow.currentMonitor();
        } catch {
          monitor = null;
        }
        const target = expandedTargetWidth(sidebarWidth, monitor);
        await hostWindow.setResizable(true);
        if (!isCurrent()) return false;
        await hostWindow.setMinSize({ width: compact, height: minimumHeight });
        if (!isCurrent()) return false;
        if (!(await expandAnimation(hostWindow, animator, target, monitor, devicePixelRatio))) return false;
        if (!isCurrent()) return false;
        await hostWindow.setMinSize({ width: expandedMinimum, height: minimumHeight });
        return isCurrent();
      } catch (err) {
        console.error('Failed to resize desktop window:', err);
        return true;
      }
    },
    [width, setMaximized],
  );

  const paneVisible =
    currentView === 'history' || currentView === 'settings' || Boolean(currentDevice) || maximized;

  useEffect(() => {
    // The Android host lays out its own window.
    if (isMobileRuntime()) return;
    const run = ++layoutRun.current;
    if (!paneVisible) {
      setPaneReady(false);
      if (firstLayout.current) {
        // The window opens at the compact size already.
        firstLayout.current = false;
        return;
      }
      if (collapsedByUser.current) {
        collapsedByUser.current = false;
        return;
      }
      void setWindowLayout('compact');
      return;
    }
    firstLayout.current = false;
    const device = currentDeviceRef.current;
    setPaneReady(currentViewRef.current === 'devices' && Boolean(device && loadedHistory.current.has(device.device_id)));
    void setWindowLayout('expanded').then((done) => {
      if (done && layoutRun.current === run) setPaneReady(true);
    });
  }, [paneVisible]);

  const onCollapse = useCallback(async () => {
    const mine = ++navigationRequest.current;
    setError(null);
    let full = false;
    try {
      full = (await hostWindow.isMaximized()) || (await hostWindow.isFullscreen());
    } catch {
      full = false;
    }
    if (navigationRequest.current !== mine) return;
    setMaximized(full);
    if (full) {
      layoutRequest.current += 1;
      setCurrentDevice(null);
      setCurrentView('devices');
      setPaneClosing(false);
      return;
    }
    setPaneClosing(true);
    await nextFrame();
    const [compacted] = await Promise.all([setWindowLayout('compact'), pause(240)]);
    if (navigationRequest.current !== mine) {
      setPaneClosing(false);
      void setWindowLayout('expanded');
      return;
    }
    if (!compacted) {
      setPaneClosing(false);
      return;
    }
    collapsedByUser.current = true;
    setCurrentDevice(null);
    setCurrentView('devices');
    setPaneClosing(false);
  }, [setWindowLayout, setMaximized, setCurrentDevice, setCurrentView]);

  // ---- Navigation and device actions -------------------------------------------------------

  const onSelectDevice = useCallback(
    async (device: Device) => {
      if (currentViewRef.current === 'devices' && currentDeviceRef.current?.device_id === device.device_id) {
        void onCollapse();
        return;
      }
      navigationRequest.current += 1;
      setPaneClosing(false);
      setCurrentDevice(device);
      setCurrentView('devices');
      resetUnread(device.device_id);
      setError(null);
      const cached = loadedHistory.current.has(device.device_id);
      const startedAt = performance.now();
      if (!cached) {
        setLoadingMessageIds(new Set(loadingIdsRef.current).add(device.device_id));
        await nextFrame();
        await nextFrame();
      } else if (loadingIdsRef.current.has(device.device_id)) {
        const next = new Set(loadingIdsRef.current);
        next.delete(device.device_id);
        setLoadingMessageIds(next);
      }
      const lang = languageRef.current;
      try {
        const ok = await refreshMessages(device.device_id);
        if (!ok) {
          if (cached) console.warn('Background message refresh failed; keeping cached history.');
          else setError(pickText(lang, '加载历史失败，请稍后重试。', 'Failed to load history. Please try again.'));
        }
      } catch (err) {
        console.error('Failed to load history:', err);
        if (!cached) setError(friendlyError(pickText(lang, '加载历史失败', 'Failed to load history'), err, lang));
      }
      if (!cached) {
        const left = 180 - (performance.now() - startedAt);
        if (left > 0) await pause(left);
        const next = new Set(loadingIdsRef.current);
        next.delete(device.device_id);
        setLoadingMessageIds(next);
      }
    },
    [onCollapse, refreshMessages, resetUnread],
  );

  const onSelectView = useCallback(
    (view: View) => {
      if (view === 'devices' && !currentDeviceRef.current) {
        void onCollapse();
        return;
      }
      navigationRequest.current += 1;
      setPaneClosing(false);
      setCurrentView(view);
      setError(null);
    },
    [onCollapse, currentDeviceRef, setCurrentView],
  );

  const onDeleteDevice = useCallback(
    async (deviceId: string): Promise<boolean> => {
      const lang = languageRef.current;
      if (lockedRef.current.has(deviceId)) {
        setError(
          pickText(
            lang,
            '传输中的文件不能直接删除，请先取消或等待完成。',
            'Files in progress cannot be deleted. Cancel the transfer or wait until it finishes.',
          ),
        );
        return false;
      }
      if (deletingRef.current.has(deviceId)) return false;
      const record = devicesRef.current.find((d) => d.device_id === deviceId);
      pinnedDeviceIds.current.add(deviceId);
      hiddenDeviceIds.current.add(deviceId);
      deviceRequests.advance();
      setDeletingIds(new Set(deletingRef.current).add(deviceId));
      const [outcome] = await Promise.allSettled([
        invoke('delete_device', { deviceId }),
        pause(prefersReducedMotion() ? 0 : 180),
      ]);
      let deleted = false;
      if (outcome.status === 'fulfilled') {
        bumpRevision(deviceId);
        loadedHistory.current.delete(deviceId);
        setDevices(devicesRef.current.filter((d) => d.device_id !== deviceId));
        const list = messagesRef.current.get(deviceId) ?? [];
        list.forEach((m) => {
          knownMessageIds.current.delete(m.message_id);
          knownStatuses.current.delete(m.message_id);
        });
        const nextMessages = new Map(messagesRef.current);
        nextMessages.delete(deviceId);
        setMessages(nextMessages);
        const nextDrafts = withDraft(draftsRef.current, deviceId, '');
        setDrafts(nextDrafts);
        saveMessageDrafts(nextDrafts);
        const nextUnread = { ...unreadRef.current };
        delete nextUnread[deviceId];
        setUnreadCounts(nextUnread);
        liveUnread.current.delete(deviceId);
        if (currentDeviceRef.current?.device_id === deviceId) setCurrentDevice(null);
        deleted = true;
      } else {
        hiddenDeviceIds.current.delete(deviceId);
        deviceRequests.advance();
        if (record && !devicesRef.current.some((d) => d.device_id === deviceId)) {
          setDevices([...devicesRef.current, record]);
        }
        const now = languageRef.current;
        setError(friendlyError(pickText(now, '删除设备失败', 'Failed to delete device'), outcome.reason, now));
      }
      pinnedDeviceIds.current.delete(deviceId);
      hiddenDeviceIds.current.delete(deviceId);
      const nextDeleting = new Set(deletingRef.current);
      nextDeleting.delete(deviceId);
      setDeletingIds(nextDeleting);
      return deleted;
    },
    [bumpRevision],
  );

  const onRefresh = useCallback(async () => {
    try {
      await invoke('restore_forgotten_devices');
    } catch (err) {
      console.error('Failed to restore forgotten devices:', err);
    }
    refreshBurst.current?.start();
  }, []);

  const onDraftChange = useCallback(
    (deviceId: string, text: string) => {
      const next = withDraft(draftsRef.current, deviceId, text);
      setDrafts(next);
      saveMessageDrafts(next);
    },
    [draftsRef, setDrafts],
  );

  // ---- Sending and conversation actions ---------------------------------------------------

  const failWith = (zh: string, en: string, err: unknown) => {
    const lang = languageRef.current;
    setError(friendlyError(pickText(lang, zh, en), err, lang));
  };
  const say = (zh: string, en: string) => setError(pickText(languageRef.current, zh, en));

  const dropPlaceholders = (deviceId: string) => {
    bumpRevision(deviceId);
    const list = messagesRef.current.get(deviceId) ?? [];
    setDeviceMessages(deviceId, list.filter((m) => !m.message_id.startsWith(placeholderPrefix)));
  };

  // One file send at a time: the flag is read from the ref, so two sends in one instant cannot both start.
  const sendFiles = useCallback(
    async (device: Device, paths: string[], preparedIds?: string[]): Promise<boolean> => {
      if (sendingRef.current) {
        say('当前已有传输正在进行，请等待完成后再发送。', 'A transfer is already in progress. Wait until it finishes.');
        return false;
      }
      if (paths.length === 0) {
        say('没有选择任何文件。', 'No files were selected.');
        return false;
      }
      const deviceId = device.device_id;
      const prepared = preparedIds && preparedIds.length > 0 ? preparedIds : undefined;
      if (!prepared) {
        bumpRevision(deviceId);
        setDeviceMessages(deviceId, [...(messagesRef.current.get(deviceId) ?? []), ...placeholderMessages(deviceId, paths, Date.now())]);
      }
      setSending(true);
      setError(null);
      let ok = false;
      try {
        const args: Record<string, unknown> = { deviceId, filePaths: paths };
        if (prepared) args.preparedMessageIds = prepared;
        const answer = await invoke<unknown[] | null>('send_files', args);
        if (Array.isArray(answer) && answer.length > 0) await refreshMessages(deviceId);
        ok = true;
      } catch (err) {
        console.error('Failed to send files:', err);
        failWith('发送失败', 'Send failed', err);
        if (prepared) {
          bumpRevision(deviceId);
          const ids = new Set(prepared);
          setDeviceMessages(deviceId, (messagesRef.current.get(deviceId) ?? []).filter((m) => !ids.has(m.message_id)));
        }
      }
      if (!prepared) dropPlaceholders(deviceId);
      setSending(false);
      return ok;
    },
    [bumpRevision, refreshMessages],
  );

  const onSelectFiles = useCallback(
    async (kind: PickKind) => {
      const device = currentDeviceRef.current;
      if (!device) {
        say('请先选择一台在线设备。', 'Select an online device first.');
        return;
      }
      if (sendingRef.current) {
        say('当前已有文件正在准备或传输，请等待完成后再发送。', 'A file is already being prepared or transferred. Wait until it finishes.');
        return;
      }
      const lang = languageRef.current;
      const title =
        kind === 'image'
          ? pickText(lang, '选择要发送的图片', 'Choose images to send')
          : kind === 'folder'
            ? pickText(lang, '选择要发送的文件夹', 'Choose a folder to send')
            : pickText(lang, '选择要发送的文件', 'Choose files to send');
      let picked: string | string[] | null;
      try {
        picked = await openDialog({
          multiple: kind !== 'folder',
          directory: kind === 'folder',
          title,
          ...(kind === 'image'
            ? { filters: [{ name: pickText(lang, '图片', 'Images'), extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }] }
            : {}),
        });
      } catch (err) {
        console.error('Failed to select files:', err);
        failWith('选择文件失败', 'Failed to select files', err);
        return;
      }
      if (picked === null || picked === undefined) return;
      const paths = Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) {
        say('没有选择任何文件。', 'No files were selected.');
        return;
      }
      await sendFiles(device, paths);
    },
    [sendFiles],
  );

  const { dragTargetDeviceId } = useFileDrops({
    devices: () => devicesRef.current,
    selected: () => currentDeviceRef.current,
    view: () => currentViewRef.current,
    refuseOffline: () => say('该设备离线，无法发送文件。', 'This device is offline and cannot receive files.'),
    open: (device) => {
      setCurrentDevice(device);
      setCurrentView('devices');
      resetUnread(device.device_id);
      navigationRequest.current += 1;
      setPaneClosing(false);
    },
    send: (device, paths) => sendFiles(device, paths),
  });

  const onSendText = useCallback(
    async (raw: string): Promise<boolean> => {
      const text = normalizeLineBreaks(raw);
      const device = currentDeviceRef.current;
      if (!device || sendingRef.current || sendingTextRef.current || !text.trim()) return false;
      setSendingText(true);
      setError(null);
      try {
        await invoke('send_text', { deviceId: device.device_id, text });
        const list = await deviceRequests.refreshDevices();
        const selected = currentDeviceRef.current ?? device;
        const match = list?.find((d) => d.device_id === selected.device_id) ?? list?.find((d) => sameDevice(d, selected));
        void refreshMessages(match?.device_id ?? selected.device_id ?? device.device_id);
        return true;
      } catch (err) {
        console.error('Failed to send text:', err);
        failWith('发送文字失败', 'Failed to send text', err);
        return false;
      } finally {
        setSendingText(false);
      }
    },
    [refreshMessages],
  );

  const onTransferAction = useCallback(
    async (action: TransferAction, messageId: string) => {
      const command = `${action}_transfer`;
      if (action === 'pause') pausedOverrides.current.add(messageId);
      else pausedOverrides.current.delete(messageId);
      const optimistic = { pause: 'paused', resume: 'transferring', cancel: 'canceled', retry: null }[action];
      const device = currentDeviceRef.current;
      if (optimistic && device) {
        bumpRevision(device.device_id);
        setDeviceMessages(device.device_id, setOptimisticStatus(messagesRef.current.get(device.device_id) ?? [], messageId, optimistic));
      }
      try {
        await invoke(command, { messageId });
      } catch (err) {
        console.error(`Failed to ${action} transfer:`, err);
        if (action === 'pause') pausedOverrides.current.delete(messageId);
        const [zh, en] = {
          pause: ['暂停传输失败', 'Failed to pause transfer'],
          resume: ['继续传输失败', 'Failed to resume transfer'],
          cancel: ['取消传输失败', 'Failed to cancel transfer'],
          retry: ['重新发送失败', 'Failed to retry transfer'],
        }[action];
        failWith(zh, en, err);
      }
      const selected = currentDeviceRef.current;
      if (selected) void refreshMessages(selected.device_id);
    },
    [bumpRevision, refreshMessages],
  );

  const onOpenFileLocation = useCallback(async (message: ChatMessage) => {
    if (!message.file_path) {
      say(
        '该文件没有可打开的本地路径。收到的文件会显示保存位置；发送的文件需要保留原文件。',
        'This file has no local path to open. Received files show their saved location; sent files require the original file to remain available.',
      );
      return;
    }
    try {
      await invoke('open_file_location', { filePath: message.file_path });
    } catch (err) {
      failWith('打开文件位置失败', 'Failed to open file location', err);
    }
  }, []);

  const onClearHistory = useCallback(async () => {
    const device = currentDeviceRef.current;
    if (!device) return;
    const deviceId = device.device_id;
    if (lockedRef.current.has(deviceId)) {
      say('传输中的文件不能直接删除，请先取消或等待完成。', 'Files in progress cannot be deleted. Cancel the transfer or wait until it finishes.');
      return;
    }
    try {
      await invoke('clear_history', { deviceId });
    } catch (err) {
      failWith('清空设备历史失败', 'Failed to clear device history', err);
      return;
    }
    bumpRevision(deviceId);
    loadedHistory.current.add(deviceId);
    // An emptied conversation has no place to come back to: new messages show from the end.
    scrollStates.current.delete(deviceId);
    (messagesRef.current.get(deviceId) ?? []).forEach((m) => {
      knownMessageIds.current.delete(m.message_id);
      knownStatuses.current.delete(m.message_id);
    });
    setDeviceMessages(deviceId, []);
    liveUnread.current.delete(deviceId);
    setUnreadCounts({ ...unreadRef.current, [deviceId]: 0 });
  }, [bumpRevision]);

  // The Android layout's alias editor: the failure is a banner there, and the new name shows once
  // the device list is read again.
  const onUpdateAlias = useCallback(async (device: Device, alias: string) => {
    const trimmed = alias.trim();
    if (!trimmed) return true;
    try {
      await invoke('update_device_alias', { deviceId: device.device_id, alias: trimmed });
    } catch (err) {
      failWith('修改设备别名失败', 'Failed to update device alias', err);
      return false;
    }
    void deviceRequests.refreshDevices();
    return true;
  }, []);

  // A failed save must not read as done: the menu has closed by then, so the banner says so.
  const onSaveTextFailed = useCallback((err: unknown) => failWith('保存文本文档失败', 'Failed to save text document', err), []);

  // ---- Settings ----------------------------------------------------------------------------

  const applyLanguage = useCallback(
    (value: unknown) => {
      const next = normalizeLanguage(value);
      setStoredLanguage(next);
      saveLanguage(next);
    },
    [setStoredLanguage],
  );

  const saveQueue = useRef<LatestSaveQueue<Settings> | null>(null);
  if (!saveQueue.current) {
    saveQueue.current = new LatestSaveQueue<Settings>({
      send: async (record) => {
        await invoke('update_settings', { settings: record });
        return invoke<Settings>('get_settings');
      },
      applied: async (answer, previous) => {
        setSettings(answer);
        applyLanguage(answer.language);
        if ((!previous || !previous.notification) && answer.notification) {
          requestNotificationPermission().catch((err) =>
            console.error('Failed to request notification permission:', err),
          );
        }
        await deviceRequests.refreshDevices();
      },
      failed: (err, rollback) => {
        const restored = rollback ? normalizeLanguage(rollback.language) : rollbackLanguage.current;
        if (rollback) setSettings(rollback);
        applyLanguage(restored);
        setError(friendlyError(pickText(restored, '保存设置失败', 'Failed to save settings'), err, restored));
      },
    });
  }
  const rollbackLanguage = useRef<Language>(storedLanguageRef.current);

  const saveSettings = useCallback(
    (record: Settings): Promise<boolean> => {
      if (!saveQueue.current!.lastConfirmed()) rollbackLanguage.current = storedLanguageRef.current;
      setSettings(record);
      applyLanguage(record.language);
      return saveQueue.current!.save(record);
    },
    [setSettings, applyLanguage, storedLanguageRef],
  );

  const reloadSettings = useCallback(async () => {
    try {
      const answer = await invoke<Settings>('get_settings');
      saveQueue.current!.setConfirmed(answer);
      setSettings(answer);
      applyLanguage(answer.language);
    } catch (err) {
      console.error('Failed to load settings:', err);
    }
  }, [setSettings, applyLanguage]);

  // ---- Effects -----------------------------------------------------------------------------

  useEffect(() => {
    applyTheme(settings?.theme ?? 'light');
  }, [settings?.theme]);

  useEffect(() => {
    document.documentElement.lang = localeTag(language);
    saveLanguage(language);
  }, [language]);

  // Whenever the list changes, the selection takes the listed record of the same id.
  useEffect(() => {
    const selected = currentDeviceRef.current;
    if (!selected) return;
    const listed = devices.find((d) => d.device_id === selected.device_id);
    if (listed && listed !== selected) setCurrentDevice(listed);
  }, [devices, currentDeviceRef, setCurrentDevice]);

  const foregroundRefresh = useCallback(async () => {
    void reconcileUnread(devicesRef.current.map((d) => d.device_id));
    const selected = currentDeviceRef.current;
    const list = await deviceRequests.forceRefreshDevices();
    if (!selected) return;
    const match =
      list?.find((d) => d.device_id === selected.device_id) ?? list?.find((d) => sameDevice(d, selected)) ?? selected;
    void refreshMessages(match.device_id);
  }, [reconcileUnread, refreshMessages, devicesRef, currentDeviceRef, deviceRequests]);

  useEffect(() => {
    let alive = true;
    const unlisten = [
      listen('devices-changed', async () => {
        const list = await deviceRequests.refreshDevices();
        if (list) void reconcileUnread(list.map((d) => d.device_id));
      }),
      listen('chat-message-updated', onMessageUpdated),
      listen('chat-message-deleted', onMessageDeleted),
      listen('window-focus', () => void foregroundRefresh()),
    ];

    (async () => {
      try {
        const loaded = await invokeWithRetry('get_settings', () => invoke<Settings>('get_settings'));
        if (!alive) return;
        saveQueue.current!.setConfirmed(loaded);
        setSettings(loaded);
        applyLanguage(loaded.language);
        const list = await deviceRequests.refreshDevices();
        void reconcileUnread((list ?? []).map((d) => d.device_id));
        if (loaded.notification) {
          requestNotificationPermission().catch((err) =>
            console.error('Failed to request notification permission:', err),
          );
        }
      } catch (err) {
        console.error('Failed to initialize:', err);
        const lang = storedLanguageRef.current;
        setError(friendlyError(pickText(lang, '初始化失败', 'Initialization failed'), err, lang));
      }
      if (!alive) return;
      setLoading(false);
      startupBurst.current?.start();
    })();

    const onFocus = () => void foregroundRefresh();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void foregroundRefresh();
    };
    const onResize = () => {
      void Promise.all([hostWindow.isMaximized(), hostWindow.isFullscreen()])
        .then(([max, full]) => setMaximized(max || full))
        .catch(() => setMaximized(false));
    };
    window.addEventListener('focus', onFocus);
    window.addEventListener('pageshow', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('resize', onResize);
    onResize();

    const deviceTimer = setInterval(() => void deviceRequests.refreshDevices(), 700);
    const unreadTimer = setInterval(() => void reconcileUnread(devicesRef.current.map((d) => d.device_id)), 5000);
    return () => {
      alive = false;
      unlisten.forEach((stop) => stop());
      clearInterval(deviceTimer);
      clearInterval(unreadTimer);
      startupBurst.current?.stop();
      refreshBurst.current?.stop();
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('pageshow', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('resize', onResize);
    };
    // The root mounts once; its callbacks read state through refs.
  }, []);

  const selectedId = currentDevice?.device_id;
  useEffect(() => {
    if (!selectedId) return;
    const timer = setInterval(() => void refreshMessages(selectedId), 1000);
    return () => clearInterval(timer);
  }, [selectedId, refreshMessages]);

  const android = useAndroidHost({
    language,
    settings,
    messages,
    currentDevice,
    currentView,
    selectDevice: setCurrentDevice,
    setView: setCurrentView,
    setError,
    refreshDevices: () => deviceRequests.refreshDevices().then((list) => list ?? null),
    onRefresh,
    foregroundRefresh,
    saveSettings,
    sendFiles,
    getDeviceMessages: (deviceId) => messagesRef.current.get(deviceId) ?? [],
    setDeviceMessages,
    bumpRevision,
  });

  // ---- Render ------------------------------------------------------------------------------

  if (loading) {
    return (
      <LanguageContext.Provider value={language}>
        <div className="flex h-full items-center justify-center gap-2 text-slate-500" role="status" aria-live="polite">
          <Loader2 className="h-5 w-5 animate-spin" aria-hidden="true" />
          <span>{pickText(language, '加载中...', 'Loading...')}</span>
        </div>
      </LanguageContext.Provider>
    );
  }

  if (android.mobile) {
    return (
      <LanguageContext.Provider value={language}>
        <MobileShell
          devices={devices}
          unreadCounts={unreadCounts}
          currentDevice={currentDevice}
          currentView={currentView}
          messages={messages}
          loadingMessageIds={loadingMessageIds}
          drafts={drafts}
          deviceNames={deviceNames}
          isDiscovering={isDiscovering}
          discoveryRemaining={startupCountdown > 0 ? startupCountdown : refreshCountdown}
          deleteLockedDeviceIds={deleteLockedDeviceIds}
          sharedFileCount={android.share?.paths.length ?? 0}
          error={error}
          settings={settings}
          updateStatus={updateStatus}
          updateResult={updateResult}
          onCheckUpdates={onCheckUpdates}
          onSaveSettings={saveSettings}
          onSelectDevice={(device) => {
            void onSelectDevice(device);
            void android.sendShareTo(device);
          }}
          onSelectTab={(view) => {
            setCurrentView(view);
            setError(null);
            if (view !== 'devices') setCurrentDevice(null);
          }}
          onBack={() => void android.goBack()}
          onDeleteDevice={(id) => void onDeleteDevice(id)}
          onRefresh={onRefresh}
          onClearError={() => showError(null)}
          onSelectFiles={android.selectFiles}
          onUpdateAlias={onUpdateAlias}
          onPickReceiveDirectory={android.pickReceiveDirectory}
          preparing={android.preparing}
          scrollStateOf={(deviceId) => scrollStates.current.get(deviceId)}
          conversation={{
            onScrollStateChange: (deviceId, state) => scrollStates.current.set(deviceId, state),
            onTextDraftChange: onDraftChange,
            sending,
            sendingText,
            onSendText,
            onTransferAction: (action, id) => void onTransferAction(action, id),
            onOpenFileLocation: (m) => void onOpenFileLocation(m),
            onClearHistory: () => void onClearHistory(),
            onSaveTextFailed,
          }}
        />
      </LanguageContext.Provider>
    );
  }

  const showContent = paneReady && !paneClosing;
  let pane: React.ReactNode = null;
  if (paneVisible) {
    if (!showContent) {
      pane = (
        <div className="desktop-pane-transition-surface">
          {currentView === 'devices' && currentDevice && !paneClosing && <HistoryLoadingSkeleton />}
        </div>
      );
    } else {
      let content: React.ReactNode;
      if (currentView === 'history') content = <HistoryView deviceNames={deviceNames} onCollapse={onCollapse} />;
      else if (currentView === 'settings')
        content = (
          <SettingsPage
            settings={settings}
            onSave={saveSettings}
            onCollapse={onCollapse}
            onReload={reloadSettings}
            updateStatus={updateStatus}
            updateResult={updateResult}
            onCheckUpdates={onCheckUpdates}
          />
        );
      else if (currentDevice)
        content = (
          <ConversationView
            key={currentDevice.device_id}
            device={currentDevice}
            messages={messages.get(currentDevice.device_id) ?? []}
            isLoadingMessages={loadingMessageIds.has(currentDevice.device_id)}
            textDraft={drafts[currentDevice.device_id] ?? ''}
            onTextDraftChange={onDraftChange}
            onCollapse={onCollapse}
            sending={sending}
            sendingText={sendingText}
            onSendText={onSendText}
            onSelectFiles={(kind) => void onSelectFiles(kind)}
            onTransferAction={(action, id) => void onTransferAction(action, id)}
            onOpenFileLocation={(m) => void onOpenFileLocation(m)}
            onClearHistory={() => void onClearHistory()}
            onSaveTextFailed={onSaveTextFailed}
            scrollState={scrollStates.current.get(currentDevice.device_id)}
            onScrollStateChange={(deviceId, state) => scrollStates.current.set(deviceId, state)}
          />
        );
      else content = <EmptyPane />;
      pane = (
        <PaneBoundary key={`${currentView}:${currentDevice?.device_id ?? ''}`}>
          <div className="desktop-pane-content-motion">{content}</div>
        </PaneBoundary>
      );
    }
  }

  return (
    <LanguageContext.Provider value={language}>
      <div className="desktop-layout" style={{ ['--desktop-sidebar-width' as string]: `${width}px` }}>
        <DeviceSidebar
          devices={devices}
          unreadCounts={unreadCounts}
          currentDevice={currentDevice}
          currentView={currentView}
          width={width}
          isDiscovering={isDiscovering}
          startupDiscoveryRemaining={startupCountdown > 0 ? startupCountdown : refreshCountdown}
          dragTargetDeviceId={dragTargetDeviceId}
          deleteLockedDeviceIds={deleteLockedDeviceIds}
          deletingDeviceIds={deletingIds}
          onSelectDevice={onSelectDevice}
          onSelectView={onSelectView}
          onDeleteDevice={onDeleteDevice}
          onRefresh={onRefresh}
        />
        {paneVisible && (
          <>
            <PaneDivider width={width} onWidthChange={setWidth} />
            <main
              className="desktop-pane-shell"
              style={{ minWidth: `${Math.max(376, 800 - width - 4)}px` }}
            >
              <div className={`desktop-pane-motion${paneClosing ? ' is-closing' : ''}`} aria-hidden={paneClosing || undefined}>
                {pane}
              </div>
            </main>
          </>
        )}
        {error && <ErrorBanner text={error} onClose={() => showError(null)} />}
      </div>
    </LanguageContext.Provider>
  );
}
