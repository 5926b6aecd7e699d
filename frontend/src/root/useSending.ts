// Sending files and texts, and the unsent text of every device. One file send at a time: the
// flags are read at once (not after the next redraw), so two sends in one instant cannot both
// start. While a file send is set up, one placeholder per file shows in the conversation.
import { useCallback } from 'react';
import { invoke, openDialog } from '../host';
import type { Device, Language } from '../lib/types';
import { pickText } from '../lib/language';
import { sameDevice } from '../lib/devices';
import { normalizeLineBreaks, placeholderMessages } from '../lib/compose';
import { loadMessageDrafts, saveMessageDrafts, withDraft } from '../lib/storage';
import type { PickKind } from '../components/Composer';
import type { Banner } from './banner';
import type { DeviceList } from './useDeviceList';
import type { MessageSync } from './useMessageSync';
import type { Selection } from './useSelection';
import { filesBeingPrepared } from '../android/share';
import { useStateRef } from './useStateRef';

interface Options {
  currentDeviceRef: Selection['currentDeviceRef'];
  currentLanguage(): Language;
  banner: Banner;
  refreshDevices: DeviceList['refreshDevices'];
  sync: Pick<MessageSync, 'addMessages' | 'removeMessages' | 'dropPlaceholders' | 'refreshMessages'>;
}

const noFiles = ['没有选择任何文件。', 'No files were selected.'] as const;
const preparingRefusal = ['当前已有文件正在准备，请等待完成后再发送。', 'A file is already being prepared. Wait until it finishes.'] as const;

export function useSending({ currentDeviceRef, currentLanguage, banner, refreshDevices, sync }: Options) {
  const [sending, sendingRef, setSending] = useStateRef(false);
  const [sendingText, sendingTextRef, setSendingText] = useStateRef(false);
  const [drafts, draftsRef, setDrafts] = useStateRef<Record<string, string>>(loadMessageDrafts);
  const { addMessages, removeMessages, dropPlaceholders, refreshMessages } = sync;

  const onDraftChange = useCallback(
    (deviceId: string, text: string) => {
      const next = withDraft(draftsRef.current, deviceId, text);
      setDrafts(next);
      saveMessageDrafts(next);
    },
    [draftsRef, setDrafts],
  );
  const removeDraft = useCallback((deviceId: string) => onDraftChange(deviceId, ''), [onDraftChange]);

  // Files prepared by the Android host come with their messages' ids and get no placeholders.
  const sendFiles = useCallback(
    async (device: Device, paths: string[], preparedIds?: string[]): Promise<boolean> => {
      if (sendingRef.current) {
        banner.say('当前已有传输正在进行，请等待完成后再发送。', 'A transfer is already in progress. Wait until it finishes.');
        return false;
      }
      const prepared = preparedIds && preparedIds.length > 0 ? preparedIds : undefined;
      if (!prepared && filesBeingPrepared()) {
        banner.say(...preparingRefusal);
        return false;
      }
      if (paths.length === 0) {
        banner.say(...noFiles);
        return false;
      }
      const deviceId = device.device_id;
      if (!prepared) addMessages(deviceId, placeholderMessages(deviceId, paths, Date.now()));
      setSending(true);
      banner.show(null);
      let ok = false;
      try {
        const args: Record<string, unknown> = { deviceId, filePaths: paths };
        if (prepared) args.preparedMessageIds = prepared;
        const answer = await invoke<unknown[] | null>('send_files', args);
        if (Array.isArray(answer) && answer.length > 0) await refreshMessages(deviceId);
        ok = true;
      } catch (err) {
        console.error('Failed to send files:', err);
        banner.fail('发送失败', 'Send failed', err);
        if (prepared) removeMessages(deviceId, prepared);
      }
      if (!prepared) dropPlaceholders(deviceId);
      setSending(false);
      return ok;
    },
    [sendingRef, setSending, banner, addMessages, removeMessages, dropPlaceholders, refreshMessages],
  );

  // `hostPicker`: the Android host's own picker, which opens in place of the window's once the
  // refusals below have passed.
  const onSelectFiles = useCallback(
    async (kind: PickKind, hostPicker?: (kind: PickKind) => void) => {
      const device = currentDeviceRef.current;
      if (!device) {
        banner.say('请先选择一台在线设备。', 'Select an online device first.');
        return;
      }
      if (sendingRef.current || filesBeingPrepared()) {
        banner.say('当前已有文件正在准备或传输，请等待完成后再发送。', 'A file is already being prepared or transferred. Wait until it finishes.');
        return;
      }
      if (hostPicker) {
        hostPicker(kind);
        return;
      }
      const lang = currentLanguage();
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
        banner.fail('选择文件失败', 'Failed to select files', err);
        return;
      }
      if (picked === null || picked === undefined) return;
      const paths = Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) {
        banner.say(...noFiles);
        return;
      }
      await sendFiles(device, paths);
    },
    [currentDeviceRef, sendingRef, currentLanguage, banner, sendFiles],
  );

  // After a text the device list is read again: the conversation read next is the listed
  // record's, which may have a new id for the same machine.
  const onSendText = useCallback(
    async (raw: string): Promise<boolean> => {
      const text = normalizeLineBreaks(raw);
      const device = currentDeviceRef.current;
      if (!device || sendingRef.current || sendingTextRef.current || filesBeingPrepared() || !text.trim()) return false;
      setSendingText(true);
      banner.show(null);
      try {
        await invoke('send_text', { deviceId: device.device_id, text });
        const list = await refreshDevices();
        const selected = currentDeviceRef.current ?? device;
        const match = list?.find((d) => d.device_id === selected.device_id) ?? list?.find((d) => sameDevice(d, selected));
        void refreshMessages(match?.device_id ?? selected.device_id ?? device.device_id);
        return true;
      } catch (err) {
        console.error('Failed to send text:', err);
        banner.fail('发送文字失败', 'Failed to send text', err);
        return false;
      } finally {
        setSendingText(false);
      }
    },
    [currentDeviceRef, sendingRef, sendingTextRef, setSendingText, banner, refreshDevices, refreshMessages],
  );

  return { sending, sendingText, drafts, onDraftChange, removeDraft, sendFiles, onSelectFiles, onSendText };
}

export type Sending = ReturnType<typeof useSending>;
