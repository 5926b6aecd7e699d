// The root's duties on the Android host: its page events, its Back key, shared files, pickers,
// publishing received files and the presence info it shows. Everything here first asks whether
// the page runs on that host: on the desktop no listener is added, no bridge method is called
// and no page hook is defined.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invoke, listen } from '../host';
import type { ChatMessage, Device, Language, Settings, View } from '../lib/types';
import { pickText } from '../lib/language';
import { friendlyError } from '../lib/errors';
import { asChatMessage } from '../lib/messages';
import type { PickKind } from '../components/Composer';
import { androidBridge, isMobileRuntime } from './bridge';
import { normalizeSharePayload, preparingPlaceholderIds, preparingPlaceholders, readPickedFiles } from './share';

export interface AndroidHostRoot {
  language: Language;
  settings: Settings | null;
  messages: Map<string, ChatMessage[]>;
  currentDevice: Device | null;
  currentView: View;
  selectDevice(device: Device | null): void;
  setView(view: View): void;
  setError(text: string | null): void;
  refreshDevices(): Promise<Device[] | null>;
  onRefresh(): Promise<void>;
  foregroundRefresh(): Promise<void>;
  saveSettings(record: Settings): Promise<boolean>;
  sendFiles(device: Device, paths: string[], preparedIds?: string[]): Promise<boolean>;
  addMessages(deviceId: string, messages: ChatMessage[]): void;
  removeMessages(deviceId: string, messageIds: readonly string[]): void;
}

interface Picking {
  device: Device;
  count: number;
  startedAt: number;
  placeholderIds: string[];
}

interface WaitingShare {
  paths: string[];
  files: Array<{ name: string; size: number; type: string }>;
  receivedAt: number;
}

const pageEvent = (name: string, handler: (detail: unknown) => void) => {
  const listener = (event: Event) => handler((event as CustomEvent).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
};

export function useAndroidHost(root: AndroidHostRoot) {
  const [mobile, setMobile] = useState(isMobileRuntime);
  const [share, setShare] = useState<WaitingShare | null>(null);
  // The host's events and the views' callbacks read the root's newest values.
  const rootRef = useRef(root);
  useLayoutEffect(() => {
    rootRef.current = root;
  });
  const shareRef = useRef<WaitingShare | null>(null);
  const picking = useRef<Picking | null>(null);
  // What the chat shows as being prepared: the picking's device and count.
  const [preparing, setPreparing] = useState<{ deviceId: string; count: number } | null>(null);
  const setPicking = useCallback((next: Picking | null) => {
    picking.current = next;
    setPreparing(next ? { deviceId: next.device.device_id, count: next.count } : null);
  }, []);
  const published = useRef(new Set<string>());

  const say = useCallback(
    (zh: string, en: string) => rootRef.current.setError(pickText(rootRef.current.language, zh, en)),
    [],
  );
  const fail = useCallback((zh: string, en: string, err: unknown) => {
    const lang = rootRef.current.language;
    rootRef.current.setError(friendlyError(pickText(lang, zh, en), err, lang));
  }, []);
  const keepShare = useCallback((next: WaitingShare | null) => {
    shareRef.current = next;
    setShare(next);
  }, []);

  // The flag is read at mount and again on every resize.
  useEffect(() => {
    const onResize = () => setMobile(isMobileRuntime());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const goBack = useCallback((): boolean => {
    const r = rootRef.current;
    if (r.currentView === 'devices' && r.currentDevice) {
      r.selectDevice(null);
      r.setError(null);
      return true;
    }
    if (r.currentView !== 'devices') {
      r.selectDevice(null);
      r.setView('devices');
      r.setError(null);
      return true;
    }
    return false;
  }, []);

  const receiveShare = useCallback((raw: unknown) => {
    const payload = normalizeSharePayload(raw);
    if (payload.error) fail('接收系统分享失败', 'Failed to receive shared files', payload.error);
    if (payload.paths.length === 0) return;
    const r = rootRef.current;
    if (!payload.error) r.setError(null);
    keepShare({ paths: payload.paths, files: payload.files, receivedAt: Date.now() });
    r.selectDevice(null);
    r.setView('devices');
    void r.refreshDevices();
    void r.onRefresh();
  }, [fail, keepShare]);

  const dropPicking = useCallback(() => {
    const pick = picking.current;
    if (!pick) return;
    setPicking(null);
    pick.placeholderIds.forEach((id) => preparingPlaceholderIds.delete(id));
    rootRef.current.removeMessages(pick.device.device_id, pick.placeholderIds);
  }, [setPicking]);

  const publishReceived = useCallback((message: ChatMessage) => {
    const bridge = androidBridge();
    const s = rootRef.current.settings;
    if (!bridge?.publishReceivedFile || !s) return;
    if (message.direction !== 'receive' || message.status !== 'completed' || message.file_type === 'text' || !message.file_path) return;
    if (published.current.has(message.message_id)) return;
    const toGallery = Boolean(s.auto_save_images_to_gallery) && message.file_type === 'image';
    const toDownloads = s.android_storage_mode === 'public_downloads' && !toGallery;
    const toFolder = s.android_storage_mode === 'manual' && Boolean(s.android_custom_directory_uri);
    if (!toGallery && !toDownloads && !toFolder) return;
    published.current.add(message.message_id);
    try {
      const answer = JSON.parse(bridge.publishReceivedFile(message.file_path, message.file_name, message.file_type, toGallery, toDownloads) || '{}');
      if (!answer || answer.ok !== true) fail('保存接收文件失败', 'Failed to save received file', answer?.error ?? '');
    } catch (err) {
      fail('保存接收文件失败', 'Failed to save received file', err);
    }
  }, [fail]);

  // Page events and hooks of the host exist only while the page runs there.
  useEffect(() => {
    if (!mobile) return;
    window.__SKIFFDROP_HANDLE_ANDROID_BACK__ = goBack;
    const stops = [
      pageEvent('skiffdrop-android-shared-files', receiveShare),
      pageEvent('skiffdrop-android-resumed', () => void rootRef.current.foregroundRefresh()),
      pageEvent('skiffdrop-android-preparing-files', (detail) => {
        const r = rootRef.current;
        const device = r.currentDevice;
        if (!device) return;
        dropPicking();
        const placeholders = preparingPlaceholders(device.device_id, detail, Date.now(), r.language);
        const ids = placeholders.map((m) => m.message_id);
        ids.forEach((id) => preparingPlaceholderIds.add(id));
        setPicking({ device, count: placeholders.length, startedAt: Date.now(), placeholderIds: ids });
        r.addMessages(device.device_id, placeholders);
      }),
      pageEvent('skiffdrop-android-picked-files', (detail) => {
        const picked = readPickedFiles(detail);
        const r = rootRef.current;
        const pick = picking.current;
        if (picked.error) {
          dropPicking();
          fail('选择文件失败', 'Failed to select files', picked.error);
          return;
        }
        if (picked.paths.length === 0) {
          dropPicking();
          return;
        }
        const device = pick?.device ?? r.currentDevice;
        if (!device) {
          dropPicking();
          say('请先选择一台在线设备。', 'Select an online device first.');
          return;
        }
        const ids = pick?.placeholderIds ?? [];
        setPicking(null);
        void r.sendFiles(device, picked.paths, ids).finally(() => ids.forEach((id) => preparingPlaceholderIds.delete(id)));
      }),
      pageEvent('skiffdrop-android-picked-directory', (detail) => {
        const source = detail && typeof detail === 'object' ? (detail as Record<string, unknown>) : {};
        const r = rootRef.current;
        if (source.error) {
          fail('选择接收目录失败', 'Failed to select receive folder', source.error);
          return;
        }
        if (!r.settings || typeof source.uri !== 'string' || !source.uri) return;
        const name = typeof source.name === 'string' && source.name ? source.name : pickText(r.language, '自定义目录', 'Custom folder');
        void r.saveSettings({
          ...r.settings,
          android_storage_mode: 'manual',
          android_custom_directory_uri: source.uri,
          android_custom_directory_name: name,
        });
      }),
      listen('chat-message-updated', (payload) => {
        const message = asChatMessage(payload);
        if (message) publishReceived(message);
      }),
    ];
    // Shares that came while the page was not listening yet.
    try {
      const waiting = androidBridge()?.takeSharedFiles?.();
      // The host keeps what it was given before this listener existed; it is taken once, here.
      // eslint-disable-next-line react-hooks/set-state-in-effect
      if (waiting) receiveShare(waiting);
    } catch (err) {
      console.error('Failed to take shared files:', err);
    }
    return () => {
      stops.forEach((stop) => stop());
      if (window.__SKIFFDROP_HANDLE_ANDROID_BACK__ === goBack) delete window.__SKIFFDROP_HANDLE_ANDROID_BACK__;
      try {
        androidBridge()?.setTransferPerformanceMode?.(false);
      } catch (err) {
        console.error('Failed to leave transfer performance mode:', err);
      }
    };
  }, [mobile, goBack, receiveShare, dropPicking, setPicking, fail, say, publishReceived]);


  // Presence for the host's own screens, after every settings change.
  useEffect(() => {
    if (!mobile || !root.settings) return;
    const bridge = androidBridge();
    void invoke<{ device_id: string; device_name: string; ip: string; port: number }>('get_device_presence_info')
      .then((info) => bridge?.setPresenceInfo?.(info.device_id, info.device_name, info.ip, info.port))
      .catch((err) => console.error('Failed to sync Android presence info:', err));
  }, [mobile, root.settings]);

  useEffect(() => {
    if (mobile) androidBridge()?.setLanguage?.(root.language);
  }, [mobile, root.language]);

  // Looked for only where it is used, and once per change of the lists, not at every drawing.
  const active = useMemo(
    () =>
      mobile &&
      [...root.messages.values()].some((list) =>
        list.some((m) => m.status === 'pending' || m.status === 'transferring' || m.status === 'paused'),
      ),
    [mobile, root.messages],
  );
  useEffect(() => {
    if (!mobile) return;
    try {
      androidBridge()?.setTransferPerformanceMode?.(active);
    } catch (err) {
      console.error('Failed to set transfer performance mode:', err);
    }
  }, [mobile, active]);

  // The screen stays on while the user asked for it.
  const keepAwake = mobile && Boolean(root.settings?.android_keep_screen_awake);
  useEffect(() => {
    if (!keepAwake) return;
    const wake = (navigator as Navigator & { wakeLock?: { request(kind: 'screen'): Promise<{ release(): Promise<void> }> } }).wakeLock;
    if (!wake) return;
    let lock: { release(): Promise<void> } | null = null;
    let alive = true;
    wake
      .request('screen')
      .then((held) => {
        if (alive) lock = held;
        else void held.release();
      })
      .catch((err) => console.error('Failed to request wake lock:', err));
    return () => {
      alive = false;
      void lock?.release();
    };
  }, [keepAwake]);

  // Selecting a device sends the shared files waiting for a target; a failed send keeps them.
  const sendShareTo = useCallback(async (device: Device) => {
    const waiting = shareRef.current;
    if (!waiting) return;
    if (!device.is_online) {
      say('请选择一台在线设备发送分享文件。', 'Select an online device to send the shared files.');
      return;
    }
    if (await rootRef.current.sendFiles(device, waiting.paths)) {
      if (shareRef.current === waiting) keepShare(null);
    }
  }, [say, keepShare]);

  const selectFiles = useCallback((kind: PickKind) => {
    const bridge = androidBridge();
    try {
      if (kind === 'folder') {
        if (!bridge?.pickFolder) {
          say('当前 Android 版本不支持选择文件夹，请先更新应用。', 'This Android version does not support folder picking. Update the app first.');
          return;
        }
        bridge.pickFolder();
      } else if (kind === 'image') bridge?.pickImages?.();
      else bridge?.pickFiles?.();
    } catch (err) {
      console.error('Failed to open Android picker:', err);
      fail('打开选择器失败', 'Failed to open file picker', err);
    }
  }, [say, fail]);

  const pickReceiveDirectory = useCallback(() => {
    try {
      androidBridge()?.pickReceiveDirectory?.();
    } catch (err) {
      console.error('Failed to open Android picker:', err);
      fail('打开选择器失败', 'Failed to open file picker', err);
    }
  }, [fail]);

  return { mobile, share, preparing, goBack, sendShareTo, selectFiles, pickReceiveDirectory };
}
