// Start-up and the back end's events, wired in one place. At mount, in this order: the event
// subscriptions, the start-up sequence (settings read with retries, the device list, the first
// unread pass, the notification permission; then the start-up discovery burst), and the
// listeners for coming back to the foreground. All of it is dropped at unmount.
import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../host';
import type { Settings } from '../lib/types';
import { pickText } from '../lib/language';
import { sameDevice } from '../lib/devices';
import { friendlyError } from '../lib/errors';
import { asChatMessage } from '../lib/messages';
import { invokeWithRetry } from '../lib/retry';
import { showTransferNotification } from '../lib/notifications';
import type { DeviceList } from './useDeviceList';
import type { MessageSync } from './useMessageSync';
import type { Selection } from './useSelection';
import { askNotificationPermission, type SettingsState } from './useSettings';
import type { Unread } from './useUnread';

interface Options {
  currentDeviceRef: Selection['currentDeviceRef'];
  settings: Pick<SettingsState, 'settingsRef' | 'acceptSettings' | 'currentLanguage'>;
  deviceList: Pick<DeviceList, 'refreshDevices' | 'forceRefreshDevices' | 'startStartupBurst' | 'deviceIds'>;
  unread: Pick<Unread, 'reconcileUnread' | 'arrive' | 'forget'>;
  sync: Pick<MessageSync, 'applyEvent' | 'refreshMessages'>;
  showError(text: string | null): void;
}

export function useStartup({ currentDeviceRef, settings, deviceList, unread, sync, showError }: Options) {
  const [loading, setLoading] = useState(true);
  const { settingsRef, acceptSettings, currentLanguage } = settings;
  const { refreshDevices, forceRefreshDevices, startStartupBurst, deviceIds } = deviceList;
  const { reconcileUnread, arrive, forget } = unread;
  const { applyEvent, refreshMessages } = sync;

  // Coming back to the foreground: an unread pass, a forced device refresh, then the selected
  // conversation under the record the refresh answered for it.
  const foregroundRefresh = useCallback(async () => {
    void reconcileUnread(deviceIds());
    const selected = currentDeviceRef.current;
    const list = await forceRefreshDevices();
    if (!selected) return;
    const match =
      list?.find((d) => d.device_id === selected.device_id) ?? list?.find((d) => sameDevice(d, selected)) ?? selected;
    void refreshMessages(match.device_id);
  }, [reconcileUnread, deviceIds, currentDeviceRef, forceRefreshDevices, refreshMessages]);

  const onMessageUpdated = useCallback(
    (payload: unknown) => {
      const message = readEventMessage('updated', payload);
      if (!message) return;
      const { isNew, previousStatus } = arrive(message);
      try {
        showTransferNotification(settingsRef.current, message, isNew, previousStatus);
      } catch (err) {
        console.error('Failed to show notification:', err);
      }
      applyEvent({ kind: 'updated', message });
    },
    [arrive, settingsRef, applyEvent],
  );

  const onMessageDeleted = useCallback(
    (payload: unknown) => {
      const message = readEventMessage('deleted', payload);
      if (!message) return;
      forget([message.message_id]);
      applyEvent({ kind: 'deleted', message });
    },
    [forget, applyEvent],
  );

  const onDevicesChanged = useCallback(async () => {
    const list = await refreshDevices();
    if (list) void reconcileUnread(list.map((d) => d.device_id));
  }, [refreshDevices, reconcileUnread]);

  // Every dependency is a stable callback: this runs once, at mount.
  useEffect(() => {
    let alive = true;
    const unlisten = [
      listen('devices-changed', () => void onDevicesChanged()),
      listen('chat-message-updated', onMessageUpdated),
      listen('chat-message-deleted', onMessageDeleted),
      listen('window-focus', () => void foregroundRefresh()),
      listen('window-resumed', () => void foregroundRefresh()),
    ];

    (async () => {
      try {
        const loaded = await invokeWithRetry('get_settings', () => invoke<Settings>('get_settings'));
        if (!alive) return;
        acceptSettings(loaded);
        const list = await refreshDevices();
        void reconcileUnread((list ?? []).map((d) => d.device_id));
        if (loaded.notification) void askNotificationPermission();
      } catch (err) {
        console.error('Failed to initialize:', err);
        const lang = currentLanguage();
        showError(friendlyError(pickText(lang, '初始化失败', 'Initialization failed'), err, lang));
      }
      if (!alive) return;
      setLoading(false);
      startStartupBurst();
    })();

    const onFocus = () => void foregroundRefresh();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void foregroundRefresh();
    };
    window.addEventListener('focus', onFocus);
    window.addEventListener('pageshow', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      alive = false;
      unlisten.forEach((stop) => stop());
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('pageshow', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [
    onDevicesChanged, onMessageUpdated, onMessageDeleted, foregroundRefresh, acceptSettings, refreshDevices,
    reconcileUnread, currentLanguage, showError, startStartupBurst,
  ]);

  return { loading, foregroundRefresh };
}

function readEventMessage(kind: 'updated' | 'deleted', payload: unknown) {
  const message = asChatMessage(payload);
  if (!message) console.error(`Dropped a chat-message-${kind} payload that is not a message:`, payload);
  return message;
}
