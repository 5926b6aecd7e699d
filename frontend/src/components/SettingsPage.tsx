import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import {
  Globe, Info, Moon, Palette, Power, Settings as SettingsIcon, Sun, Smartphone, Download,
} from 'lucide-react';
import type { Language, Settings, UpdateCheckResult, UpdateStatus } from '../lib/types';
import { useLanguage } from '../context';
import { languageDescription, languageOptions, normalizeLanguage, pickText } from '../lib/language';
import { parseSpeedLimit, parseTransferPort, portFieldText, settingsText } from '../lib/settings';
import { onFinishEdits, openDialog } from '../host';
import { PaneHeader } from './PaneHeader';
import { UpdateCard } from './UpdateCard';
import { useLatest } from './useLatest';

export const APP_VERSION = '1.1.2';

interface Props {
  settings: Settings | null;
  onSave(settings: Settings): Promise<boolean>;
  onCollapse?: () => void;
  // Asks the back end again when the settings could not be read at start-up.
  onReload?: () => void;
  updateStatus: UpdateStatus;
  updateResult: UpdateCheckResult | null;
  onCheckUpdates(): void;
  // The Android host's settings: its receive location and switches instead of the desktop's
  // receive folder, speed limit and launch at startup.
  mobile?: boolean;
  onPickReceiveDirectory?: () => void;
}

export function SettingsPage(props: Props) {
  const { settings, onSave, onCollapse, onReload, updateStatus, updateResult, onCheckUpdates, mobile = false } = props;
  const current = useLanguage();
  const [edited, setEdited] = useState<Settings | null>(settings);
  const [saving, setSaving] = useState(0);
  const [portText, setPortText] = useState(settings ? String(settings.transfer_port ?? 7891) : '7891');
  const [portInvalid, setPortInvalid] = useState(false);
  const [speedText, setSpeedText] = useState(settings ? String(settings.speed_limit) : '0');
  const [speedInvalid, setSpeedInvalid] = useState(false);
  // The speed this page last saved: a record that brings it back (the read-back of that save)
  // leaves the field as typed, so a save under way never undoes the keystrokes after it.
  const speedSaved = useRef<number | null>(settings ? settings.speed_limit : null);
  // Edits made one after another in one instant build on each other.
  const editedRef = useRef(edited);
  useLayoutEffect(() => {
    editedRef.current = edited;
  });

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- a record from the back end replaces the form's edits
    setEdited(settings);
    setPortText(settings ? String(settings.transfer_port ?? 7891) : '7891');
    setPortInvalid(false);
    if (settings && settings.speed_limit !== speedSaved.current) {
      setSpeedText(String(settings.speed_limit));
      setSpeedInvalid(false);
    }
    speedSaved.current = settings ? settings.speed_limit : null;
  }, [settings]);

  // Only when the page opens without settings: what it opened with.
  const openedWith = useRef({ settings, onReload });
  useEffect(() => {
    const { settings: initial, onReload: reload } = openedWith.current;
    if (!initial) reload?.();
  }, []);

  const language: Language = edited ? normalizeLanguage(edited.language) : current;
  const t = (zh: string, en: string) => pickText(language, zh, en);

  // The saves under way, which a quit waits for.
  const underWay = useRef(new Set<Promise<void>>());
  const save = (record: Settings): Promise<void> => {
    setEdited(record);
    editedRef.current = record;
    if (settings && settingsText(record) === settingsText(settings)) return Promise.resolve();
    setSaving((n) => n + 1);
    const saving = onSave(record).then(
      () => undefined,
      () => undefined,
    );
    underWay.current.add(saving);
    void saving.finally(() => {
      underWay.current.delete(saving);
      setSaving((n) => n - 1);
    });
    return saving;
  };
  const change = <K extends keyof Settings>(key: K, value: Settings[K]): Promise<void> => {
    const base = editedRef.current;
    if (!base) return Promise.resolve();
    return save({ ...base, [key]: value });
  };

  const commitPort = (): Promise<void> => {
    const port = parseTransferPort(portText);
    if (port === null) {
      setPortInvalid(true);
      return Promise.resolve();
    }
    setPortInvalid(false);
    setPortText(String(port));
    return change('transfer_port', port);
  };
  const nameLeft = useFieldLeft(() => {
    if (editedRef.current) void save(editedRef.current);
  });

  // The window quits only once what leaving the name and the port fields would save is saved,
  // and every save under way has ended.
  const finishing = useLatest((): Promise<void> => {
    const record = editedRef.current;
    if (!record) return Promise.resolve();
    const left = portText !== String(record.transfer_port ?? 7891) ? commitPort() : save(record);
    return Promise.all([left, ...underWay.current]).then(() => undefined);
  });
  useEffect(() => onFinishEdits(() => finishing.current()), [finishing]);

  if (!edited) {
    return (
      <div className="flex h-full items-center justify-center text-sm text-slate-500" role="status" aria-live="polite">
        {pickText(current, '正在加载设置…', 'Loading settings…')}
      </div>
    );
  }

  const chooseFolder = async () => {
    try {
      const chosen = await openDialog({ directory: true, multiple: false, title: t('选择接收目录', 'Choose receive folder') });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) change('download_path', path);
    } catch (err) {
      console.error('Failed to choose receive folder:', err);
    }
  };

  return (
    <section className="flex h-full flex-col bg-slate-50" aria-label={t('设置', 'Settings')} lang={language === 'zh' ? 'zh-CN' : 'en-US'}>
      <PaneHeader
        icon={<SettingsIcon className="h-5 w-5" aria-hidden="true" />}
        iconTone="bg-blue-600 text-white"
        title={t('设置', 'Settings')}
        subtitle={t('身份、接收、行为、语言、外观与关于', 'Identity, receiving, behavior, language, appearance and about')}
        wrap={mobile}
        onCollapse={onCollapse}
      >
        <span className="flex-none whitespace-nowrap rounded-full bg-slate-100 px-3 py-1 text-xs font-medium text-slate-600" aria-live="polite">
          {saving > 0 ? t('保存中', 'Saving') : t('自动保存', 'Auto saved')}
        </span>
      </PaneHeader>

      <div className="smooth-scroll min-h-0 flex-1 overflow-y-auto">
        {/* The columns take the pane's width, not their longest line's: a device id or a path
            that does not fit is cut in its tile and never widens the page. */}
        <div className="mx-auto grid max-w-4xl grid-cols-1 gap-4 px-5 py-5 min-[1280px]:grid-cols-2">
          <div className="flex min-w-0 flex-col gap-4">
            <SettingsSection icon={<Smartphone className="h-4 w-4" aria-hidden="true" />} title={t('本机身份', 'Device Identity')}>
              <SettingsField label={t('设备名称', 'Device name')} hint={t('局域网内的其他设备会看到此名称。', 'Other devices on the LAN see this name.')}>
                {(id, hintId) => (
                  <input
                    id={id}
                    ref={nameLeft}
                    aria-describedby={hintId}
                    type="text"
                    value={edited.device_name}
                    onChange={(e) => setEdited({ ...edited, device_name: e.target.value })}
                    className="h-9 w-full rounded-lg px-3 text-sm"
                  />
                )}
              </SettingsField>
              <InfoTile label={t('设备 ID', 'Device ID')} value={edited.device_id} wrap={mobile} />
            </SettingsSection>

            <SettingsSection icon={<Download className="h-4 w-4" aria-hidden="true" />} title={t('接收与传输', 'Receive and Transfer')}>
              {mobile ? (
                <ReceiveLocation settings={edited} language={language} onDownloads={() => change('android_storage_mode', 'public_downloads')} onPick={() => props.onPickReceiveDirectory?.()} />
              ) : (
              <>
              <SettingsField label={t('接收目录', 'Receive folder')}>
                {(id) => (
                  <div className="flex gap-2">
                    <input id={id} type="text" readOnly value={edited.download_path} className="h-9 min-w-0 flex-1 rounded-lg px-3 text-sm" />
                    <button type="button" onClick={() => void chooseFolder()} className="h-9 rounded-lg bg-slate-900 px-3 text-sm font-medium text-white">
                      {t('选择', 'Choose')}
                    </button>
                  </div>
                )}
              </SettingsField>
              <SettingsField label={t('速度限制（MB/s，0 表示不限速）', 'Speed limit (MB/s, 0 is unlimited)')}>
                {(id) => (
                  <NumberField
                    id={id}
                    value={speedText}
                    invalid={speedInvalid}
                    error={t('请输入 0–999999 的整数（MB/s），0 表示不限速。', 'Enter whole MB/s from 0 to 999999 (0 is unlimited).')}
                    onChange={(text) => {
                      const value = parseSpeedLimit(text);
                      setSpeedText(text);
                      setSpeedInvalid(value === null);
                      if (value === null) return;
                      speedSaved.current = value;
                      change('speed_limit', value);
                    }}
                  />
                )}
              </SettingsField>
              </>
              )}
              <SettingsField label={t('传输端口', 'Transfer port')} hint={t('用于接收文字和文件；设备发现固定使用 UDP 7890。', 'Receives text and files; discovery remains on UDP 7890.')}>
                {(id, hintId) => (
                  <NumberField
                    id={id}
                    hintId={hintId}
                    value={portText}
                    invalid={portInvalid}
                    error={t('请输入 1024–65535，且不要使用 7890。', 'Enter 1024–65535 and do not use 7890.')}
                    onChange={(text) => {
                      setPortText(portFieldText(text));
                      setPortInvalid(false);
                    }}
                    onCommit={commitPort}
                  />
                )}
              </SettingsField>
            </SettingsSection>

            <SettingsSection icon={<Power className="h-4 w-4" aria-hidden="true" />} title={t('应用行为', 'App Behavior')}>
              {mobile ? (
                <ToggleRow title={t('仅通过 Wi-Fi 发现', 'Wi-Fi only discovery')} hint={t('只在连接 Wi-Fi 时搜索附近设备。', 'Search for nearby devices only while on Wi-Fi.')} on={Boolean(edited.android_wifi_only)} onToggle={() => change('android_wifi_only', !edited.android_wifi_only)} />
              ) : (
                <ToggleRow title={t('开机启动', 'Launch at startup')} hint={t('登录系统后自动启动应用。', 'Start automatically after sign-in.')} on={Boolean(edited.auto_start)} onToggle={() => change('auto_start', !edited.auto_start)} />
              )}
              <ToggleRow title={t('传输通知', 'Transfer notifications')} hint={t('接收、完成或失败时显示通知。', 'Notify on receive, completion, or failure.')} on={Boolean(edited.notification)} onToggle={() => change('notification', !edited.notification)} />
              {mobile && (
                <>
                  <ToggleRow title={t('保持屏幕常亮', 'Keep screen awake')} hint={t('应用打开时屏幕不会自动熄灭。', 'The screen stays on while the app is open.')} on={Boolean(edited.android_keep_screen_awake)} onToggle={() => change('android_keep_screen_awake', !edited.android_keep_screen_awake)} />
                  <ToggleRow title={t('触感反馈', 'Haptics')} hint={t('点按时轻微振动。', 'A short vibration on every tap.')} on={edited.android_haptics !== false} onToggle={() => change('android_haptics', edited.android_haptics === false)} />
                </>
              )}
            </SettingsSection>
          </div>

          <div className="flex min-w-0 flex-col gap-4">
            <SettingsSection icon={<Globe className="h-4 w-4" aria-hidden="true" />} title={t('语言', 'Language')}>
              <div className="grid grid-cols-2 gap-2" role="group" aria-label={t('语言', 'Language')}>
                {languageOptions.map((option) => (
                  <button
                    key={option.value}
                    type="button"
                    aria-pressed={option.value === language}
                    onClick={() => change('language', option.value)}
                    className={`rounded-xl border px-3 py-2.5 text-left ${option.value === language ? 'border-blue-300 bg-blue-50' : 'border-slate-200 bg-white hover:bg-slate-50'}`}
                  >
                    <span className="block text-sm font-medium text-slate-900" lang={option.value === 'zh' ? 'zh-CN' : 'en'}>{option.label}</span>
                    <span className="mt-0.5 block text-xs text-slate-600">{languageDescription(option.value, language)}</span>
                  </button>
                ))}
              </div>
            </SettingsSection>

            <SettingsSection icon={<Palette className="h-4 w-4" aria-hidden="true" />} title={t('外观', 'Appearance')}>
              <div className="grid grid-cols-2 gap-2" role="group" aria-label={t('外观', 'Appearance')}>
                <ChoiceButton selected={edited.theme === 'light'} icon={<Sun className="h-4 w-4" aria-hidden="true" />} label={t('浅色', 'Light')} onClick={() => change('theme', 'light')} />
                <ChoiceButton selected={edited.theme === 'dark'} icon={<Moon className="h-4 w-4" aria-hidden="true" />} label={t('深色', 'Dark')} onClick={() => change('theme', 'dark')} />
              </div>
            </SettingsSection>

            <SettingsSection icon={<Info className="h-4 w-4" aria-hidden="true" />} title={t('关于', 'About')}>
              <div className="grid grid-cols-2 gap-2">
                <InfoTile label={t('应用', 'Application')} value="Skiffdrop" />
                <InfoTile label={t('版本', 'Version')} value={`v${APP_VERSION}`} />
              </div>
              <UpdateCard language={language} status={updateStatus} result={updateResult} onCheck={onCheckUpdates} />
            </SettingsSection>
          </div>
        </div>
      </div>
    </section>
  );
}

// Where the Android host puts completed files: its public Download folder, or a folder the user
// chose through the host's picker (which answers with a page event that saves the choice).
function ReceiveLocation({ settings, language, onDownloads, onPick }: { settings: Settings; language: Language; onDownloads(): void; onPick(): void }) {
  const t = (zh: string, en: string) => pickText(language, zh, en);
  const manual = settings.android_storage_mode === 'manual' && Boolean(settings.android_custom_directory_uri);
  const folderName = typeof settings.android_custom_directory_name === 'string' && settings.android_custom_directory_name
    ? settings.android_custom_directory_name
    : t('自定义目录', 'Custom folder');
  const option = (selected: boolean, title: string, hint: string, onClick: () => void) => (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      onClick={onClick}
      className={`flex w-full items-start gap-3 rounded-xl border px-3 py-2.5 text-left ${selected ? 'border-blue-300 bg-blue-50' : 'border-slate-200 bg-white hover:bg-slate-50'}`}
    >
      <span className={`mt-0.5 flex h-4 w-4 flex-none items-center justify-center rounded-full border-2 ${selected ? 'border-blue-600' : 'border-slate-400'}`}>
        {selected && <span className="h-2 w-2 rounded-full bg-blue-600" />}
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-medium text-slate-900">{title}</span>
        <span className="block break-words text-xs text-slate-600">{hint}</span>
      </span>
    </button>
  );
  return (
    <div role="radiogroup" aria-label={t('接收位置', 'Receive location')} className="flex flex-col gap-2">
      <p className="text-xs font-medium text-slate-700">{t('接收位置', 'Receive location')}</p>
      {option(!manual, t('系统下载目录', 'System Downloads'), t('文件完成后发布到 Download/Skiffdrop。', 'Publish completed files to Download/Skiffdrop.'), onDownloads)}
      {option(
        manual,
        manual ? folderName : t('自定义目录', 'Custom folder'),
        manual ? t('点击选择其他目录。', 'Tap to choose another folder.') : t('点击选择一个目录。', 'Tap to choose a folder.'),
        onPick,
      )}
    </div>
  );
}

function SettingsSection({ icon, title, children }: { icon: React.ReactNode; title: string; children: React.ReactNode }) {
  return (
    <section className="motion-panel rounded-2xl border border-slate-200 bg-white p-4 shadow-sm" aria-label={title}>
      <div className="mb-3 flex items-center gap-2">
        <div className="flex h-7 w-7 items-center justify-center rounded-lg bg-blue-50 text-blue-700">{icon}</div>
        <h3 className="text-sm font-semibold text-slate-900">{title}</h3>
      </div>
      <div className="flex flex-col gap-3">{children}</div>
    </section>
  );
}

function SettingsField({ label, hint, children }: { label: string; hint?: string; children: (id: string, hintId: string | undefined) => React.ReactNode }) {
  const id = useId();
  const hintId = useId();
  return (
    <div>
      <label htmlFor={id} className="block text-xs font-medium text-slate-700">{label}</label>
      {hint && <p id={hintId} className="mb-1.5 mt-0.5 text-xs text-slate-500">{hint}</p>}
      <div className={hint ? '' : 'mt-1.5'}>{children(id, hint ? hintId : undefined)}</div>
    </div>
  );
}

// A field for a whole number. While its text is refused it is outlined in red, reports itself
// invalid and says below what it takes. With `onCommit` the value counts when the field is left
// (Enter leaves it); without, the owner takes every change.
function NumberField(props: {
  id: string;
  hintId?: string;
  value: string;
  invalid: boolean;
  error: string;
  onChange(text: string): void;
  onCommit?: () => void;
}) {
  const { id, hintId, value, invalid, error, onChange, onCommit } = props;
  const errorId = useId();
  const left = useFieldLeft(() => onCommit?.());
  const described = [invalid ? errorId : null, hintId ?? null].filter(Boolean).join(' ');
  return (
    <>
      <input
        id={id}
        type="text"
        inputMode="numeric"
        value={value}
        aria-invalid={invalid}
        aria-describedby={described || undefined}
        aria-errormessage={invalid ? errorId : undefined}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (onCommit && e.key === 'Enter') e.currentTarget.blur();
        }}
        ref={left}
        className={`h-9 w-full rounded-lg px-3 text-sm ${invalid ? '!border-red-500' : ''}`}
      />
      {invalid && (
        <p id={errorId} className="mt-1 text-xs text-red-700">
          {error}
        </p>
      )}
    </>
  );
}

// A field that saves when it is left listens to "blur" itself: WebKit sends it also when the
// window loses the keyboard or hides, without the "focusout" that React's onBlur follows.
function useFieldLeft(onLeft: () => void) {
  const latest = useLatest(onLeft);
  return useCallback(
    (field: HTMLInputElement | null) => {
      if (!field) return;
      const left = () => latest.current();
      field.addEventListener('blur', left);
      return () => field.removeEventListener('blur', left);
    },
    [latest],
  );
}

// One line cut with an ellipsis, the whole value in its tooltip; `wrap` (a phone, which shows no
// tooltips) breaks a long value over lines instead.
function InfoTile({ label, value, wrap = false }: { label: string; value: string; wrap?: boolean }) {
  return (
    <div className="min-w-0 rounded-xl bg-slate-50 px-3 py-2">
      <p className="text-[11px] font-medium uppercase tracking-wide text-slate-500">{label}</p>
      <p className={`text-sm text-slate-900 ${wrap ? 'break-all' : 'truncate'}`} data-tip={wrap ? undefined : value || '—'}>
        {value || '—'}
      </p>
    </div>
  );
}

function ToggleRow({ title, hint, on, onToggle }: { title: string; hint: string; on: boolean; onToggle(): void }) {
  return (
    <button type="button" role="switch" aria-checked={on} onClick={onToggle} className="flex w-full items-center gap-3 rounded-xl px-1 py-1 text-left hover:bg-slate-50">
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-medium text-slate-900">{title}</span>
        <span className="block text-xs text-slate-500">{hint}</span>
      </span>
      <span className={`relative h-6 w-11 flex-none rounded-full transition ${on ? 'bg-blue-600' : 'bg-slate-300'}`}>
        <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ${on ? 'left-[22px]' : 'left-0.5'}`} />
      </span>
    </button>
  );
}

function ChoiceButton({ selected, icon, label, onClick }: { selected: boolean; icon: React.ReactNode; label: string; onClick(): void }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className={`flex items-center justify-center gap-2 rounded-xl border px-3 py-2.5 text-sm font-medium ${selected ? 'border-blue-300 bg-blue-50 text-blue-700' : 'border-slate-200 bg-white text-slate-700 hover:bg-slate-50'}`}
    >
      {icon}
      {label}
    </button>
  );
}
