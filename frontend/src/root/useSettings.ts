// The settings record, the interface language and the theme. A save applies the new record at
// once, then sends it; a failed save returns to the record (and language) the back end last
// confirmed. Saves go one at a time and the newest wins.
import { useCallback, useEffect, useRef } from 'react';
import { invoke } from '../host';
import type { Device, Language, Settings } from '../lib/types';
import { localeTag, normalizeLanguage, pickText } from '../lib/language';
import { friendlyError, settingsNotSaved } from '../lib/errors';
import { loadLanguage, saveLanguage } from '../lib/storage';
import { LatestSaveQueue } from '../lib/saveQueue';
import { applyTheme, requestNotificationPermission, startTheme } from '../lib/theme';
import { useStateRef } from './useStateRef';

interface Options {
  showError(text: string | null): void;
  // Read once a save is confirmed: a new device name or port shows in the list.
  refreshDevices(): Promise<Device[] | null>;
}

export const askNotificationPermission = () =>
  requestNotificationPermission().catch((err) => console.error('Failed to request notification permission:', err));

export function useSettings({ showError, refreshDevices }: Options) {
  const [settings, settingsRef, setSettings] = useStateRef<Settings | null>(null);
  const [storedLanguage, storedLanguageRef, setStoredLanguage] = useStateRef<Language>(loadLanguage);
  const language: Language = settings ? normalizeLanguage(settings.language) : storedLanguage;
  // The language of a banner or a title shown from a callback.
  const currentLanguage = useCallback((): Language => {
    const current = settingsRef.current;
    return current ? normalizeLanguage(current.language) : storedLanguageRef.current;
  }, [settingsRef, storedLanguageRef]);

  const applyLanguage = useCallback(
    (value: unknown) => {
      const next = normalizeLanguage(value);
      setStoredLanguage(next);
      saveLanguage(next);
    },
    [setStoredLanguage],
  );

  // The language to return to when a save fails before any record was confirmed.
  const rollbackLanguage = useRef<Language>(storedLanguage);
  // Made at its first use (never while drawing).
  const queue = useRef<LatestSaveQueue<Settings> | null>(null);
  const saveQueue = useCallback(
    () =>
      (queue.current ??= new LatestSaveQueue<Settings>({
        send: async (record) => {
          await invoke('update_settings', { settings: record });
          return invoke<Settings>('get_settings');
        },
        applied: async (answer, previous) => {
          setSettings(answer);
          applyLanguage(answer.language);
          if ((!previous || !previous.notification) && answer.notification) void askNotificationPermission();
          await refreshDevices();
        },
        failed: (err, rollback) => {
          const restored = rollback ? normalizeLanguage(rollback.language) : rollbackLanguage.current;
          if (rollback) setSettings(rollback);
          applyLanguage(restored);
          showError(friendlyError(pickText(restored, '保存设置失败', 'Failed to save settings'), err, restored, settingsNotSaved));
        },
      })),
    [setSettings, applyLanguage, refreshDevices, showError],
  );

  const saveSettings = useCallback(
    (record: Settings): Promise<boolean> => {
      if (!saveQueue().lastConfirmed()) rollbackLanguage.current = storedLanguageRef.current;
      setSettings(record);
      applyLanguage(record.language);
      return saveQueue().save(record);
    },
    [saveQueue, setSettings, applyLanguage, storedLanguageRef],
  );

  // A record read from the back end becomes the confirmed one.
  const acceptSettings = useCallback(
    (answer: Settings) => {
      saveQueue().setConfirmed(answer);
      setSettings(answer);
      applyLanguage(answer.language);
    },
    [saveQueue, setSettings, applyLanguage],
  );

  const reloadSettings = useCallback(async () => {
    try {
      acceptSettings(await invoke<Settings>('get_settings'));
    } catch (err) {
      console.error('Failed to load settings:', err);
    }
  }, [acceptSettings]);

  useEffect(() => {
    applyTheme(settings?.theme ?? startTheme);
  }, [settings?.theme]);

  useEffect(() => {
    document.documentElement.lang = localeTag(language);
    saveLanguage(language);
  }, [language]);

  return { settings, settingsRef, language, currentLanguage, saveSettings, acceptSettings, reloadSettings };
}

export type SettingsState = ReturnType<typeof useSettings>;
