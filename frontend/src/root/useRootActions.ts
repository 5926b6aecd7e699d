// What the views ask of the root that spans several concerns: selecting a device or a view,
// deleting a device, clearing a conversation, the Android layout's renaming and tabs.
import { useCallback } from 'react';
import { invoke } from '../host';
import type { ChatMessage, Device, View } from '../lib/types';
import { documentNotSaved } from '../lib/errors';
import type { Banner } from './banner';
import type { DeviceList } from './useDeviceList';
import type { MessageSync } from './useMessageSync';
import type { Sending } from './useSending';
import type { Selection } from './useSelection';
import type { Unread } from './useUnread';

interface Options {
  selection: Selection;
  layout: { onCollapse(): Promise<void>; cancelCollapse(): void };
  deviceList: DeviceList;
  sync: MessageSync;
  unread: Unread;
  removeDraft: Sending['removeDraft'];
  banner: Banner;
}

const lockedText = [
  '传输中的文件不能直接删除，请先取消或等待完成。',
  'Files in progress cannot be deleted. Cancel the transfer or wait until it finishes.',
] as const;

export function useRootActions({ selection, layout, deviceList, sync, unread, removeDraft, banner }: Options) {
  const { currentDeviceRef, currentViewRef, setCurrentDevice, setCurrentView } = selection;
  const { onCollapse, cancelCollapse } = layout;
  const { deleteDevice, refreshDevices } = deviceList;
  const { isLocked, loadConversation, clearConversation, forgetDevice } = sync;
  const { opened, cleared, removed } = unread;

  // Opening a device for dropped files: no history load, the open-conversation timer and the send bring it.
  const openForDrop = useCallback(
    (device: Device) => {
      setCurrentDevice(device);
      setCurrentView('devices');
      opened(device.device_id);
      cancelCollapse();
    },
    [setCurrentDevice, setCurrentView, opened, cancelCollapse],
  );

  // Pressing the selected device again on the desktop collapses to the device list.
  const onSelectDevice = useCallback(
    async (device: Device) => {
      if (currentViewRef.current === 'devices' && currentDeviceRef.current?.device_id === device.device_id) {
        void onCollapse();
        return;
      }
      cancelCollapse();
      setCurrentDevice(device);
      setCurrentView('devices');
      opened(device.device_id);
      banner.show(null);
      await loadConversation(device.device_id);
    },
    [currentViewRef, currentDeviceRef, onCollapse, cancelCollapse, setCurrentDevice, setCurrentView, opened, banner, loadConversation],
  );

  const onSelectView = useCallback(
    (view: View) => {
      if (view === 'devices' && !currentDeviceRef.current) {
        void onCollapse();
        return;
      }
      cancelCollapse();
      setCurrentView(view);
      banner.show(null);
      // Back to the selected device's conversation: what arrived meanwhile is read now, as when
      // the device is opened.
      if (view === 'devices' && currentDeviceRef.current) opened(currentDeviceRef.current.device_id);
    },
    [currentDeviceRef, onCollapse, cancelCollapse, setCurrentView, banner, opened],
  );

  // The Android layout's bottom bar: any view but the device list leaves the conversation.
  const onSelectTab = useCallback(
    (view: View) => {
      setCurrentView(view);
      banner.show(null);
      if (view !== 'devices') setCurrentDevice(null);
    },
    [setCurrentView, banner, setCurrentDevice],
  );

  const onDeleteDevice = useCallback(
    async (deviceId: string): Promise<boolean> => {
      if (isLocked(deviceId)) {
        banner.say(...lockedText);
        return false;
      }
      const outcome = await deleteDevice(deviceId, () => {
        removed(deviceId, forgetDevice(deviceId));
        removeDraft(deviceId);
        if (currentDeviceRef.current?.device_id === deviceId) setCurrentDevice(null);
      });
      if (outcome.kind === 'failed') banner.fail('删除设备失败', 'Failed to delete device', outcome.error);
      return outcome.kind === 'deleted';
    },
    [isLocked, banner, deleteDevice, removed, forgetDevice, removeDraft, currentDeviceRef, setCurrentDevice],
  );

  const onClearHistory = useCallback(async () => {
    const device = currentDeviceRef.current;
    if (!device) return;
    const deviceId = device.device_id;
    if (isLocked(deviceId)) {
      banner.say(...lockedText);
      return;
    }
    try {
      await invoke('clear_history', { deviceId });
    } catch (err) {
      banner.fail('清空设备历史失败', 'Failed to clear device history', err);
      return;
    }
    cleared(deviceId, clearConversation(deviceId));
  }, [currentDeviceRef, isLocked, banner, cleared, clearConversation]);

  const onOpenFileLocation = useCallback(
    async (message: ChatMessage) => {
      if (!message.file_path) {
        banner.say(
          '该文件没有可打开的本地路径。收到的文件会显示保存位置；发送的文件需要保留原文件。',
          'This file has no local path to open. Received files show their saved location; sent files require the original file to remain available.',
        );
        return;
      }
      try {
        await invoke('open_file_location', { filePath: message.file_path });
      } catch (err) {
        banner.fail('打开文件位置失败', 'Failed to open file location', err);
      }
    },
    [banner],
  );

  // A failed save must not read as done: the menu has closed by then, so the banner says so.
  const onSaveTextFailed = useCallback(
    (err: unknown) => banner.fail('保存文本文档失败', 'Failed to save text document', err, documentNotSaved),
    [banner],
  );

  // The Android layout's alias editor: the failure is a banner there, and the new name shows once
  // the device list is read again.
  const onUpdateAlias = useCallback(
    async (device: Device, alias: string) => {
      const trimmed = alias.trim();
      if (!trimmed) return true;
      try {
        await invoke('update_device_alias', { deviceId: device.device_id, alias: trimmed });
      } catch (err) {
        banner.fail('修改设备别名失败', 'Failed to update device alias', err);
        return false;
      }
      void refreshDevices();
      return true;
    },
    [banner, refreshDevices],
  );

  return {
    openForDrop,
    onSelectDevice,
    onSelectView,
    onSelectTab,
    onDeleteDevice,
    onClearHistory,
    onOpenFileLocation,
    onSaveTextFailed,
    onUpdateAlias,
  };
}
