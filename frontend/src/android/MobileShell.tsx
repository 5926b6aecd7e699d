// The layout inside the Android host: one screen at a time, switched by a bottom bar; the chat
// slides over the device list.
import { useEffect, useRef, useState } from 'react';
import { ArrowLeft, Clock, Monitor, RefreshCw, Search, Settings as SettingsIcon, Share2, Smartphone, Trash2, Wifi, WifiOff } from 'lucide-react';
import type { ChatMessage, Device, Settings, UpdateCheckResult, UpdateStatus, View } from '../lib/types';
import { useLanguage } from '../context';
import { englishCount, pickText } from '../lib/language';
import { deviceDisplayName, lastSeenText, normalizeDeviceType, sortDevices } from '../lib/devices';
import { isDeleteLocked } from '../lib/messages';
import { AppLogo } from '../components/AppLogo';
import { UnreadBadge } from '../components/DeviceSidebar';
import { ConversationView } from '../components/ConversationView';
import { HistoryView } from '../components/HistoryView';
import { SettingsPage } from '../components/SettingsPage';
import { SkeletonBubbles } from '../components/PaneStates';
import { AliasEditor, MoreMenuButton } from '../components/ConversationActions';
import type { PickKind } from '../components/Composer';
import type { TransferAction } from '../components/MessageCard';
import type { ScrollState } from '../lib/conversationWindow';

type ConversationProps = Omit<React.ComponentProps<typeof ConversationView>, 'device' | 'messages' | 'textDraft' | 'isLoadingMessages'>;

export interface MobileShellProps {
  devices: Device[];
  unreadCounts: Record<string, number>;
  currentDevice: Device | null;
  currentView: View;
  messages: Map<string, ChatMessage[]>;
  loadingMessageIds: Set<string>;
  drafts: Record<string, string>;
  deviceNames: Record<string, string>;
  isDiscovering: boolean;
  discoveryRemaining: number;
  deleteLockedDeviceIds: Set<string>;
  sharedFileCount: number;
  error: string | null;
  settings: Settings | null;
  updateStatus: UpdateStatus;
  updateResult: UpdateCheckResult | null;
  onCheckUpdates(): void;
  onSaveSettings(record: Settings): Promise<boolean>;
  onSelectDevice(device: Device): void;
  onSelectTab(view: View): void;
  onBack(): void;
  onDeleteDevice(deviceId: string): void;
  onRefresh(): Promise<void> | void;
  onClearError(): void;
  onSelectFiles(kind: PickKind): void;
  onUpdateAlias(device: Device, alias: string): Promise<boolean>;
  onPickReceiveDirectory(): void;
  // Files the host is copying for a send to this device.
  preparing: { deviceId: string; count: number } | null;
  scrollStateOf(deviceId: string): ScrollState | undefined;
  conversation: Omit<ConversationProps, 'onSelectFiles'> & { onTransferAction(action: TransferAction, id: string): void };
}

const tabs: View[] = ['devices', 'history', 'settings'];
const hintMs = 3600;

export function MobileShell(props: MobileShellProps) {
  const language = useLanguage();
  const t = (zh: string, en: string) => pickText(language, zh, en);
  const { currentView, currentDevice } = props;
  // Views slide in from the side of the tab they come from.
  const previousTab = useRef(currentView);
  // eslint-disable-next-line react-hooks/refs -- compared with the tab of the last committed draw, which the effect below keeps
  const direction = tabs.indexOf(currentView) >= tabs.indexOf(previousTab.current) ? 'forward' : 'backward';
  useEffect(() => {
    previousTab.current = currentView;
  }, [currentView]);
  const haptics = props.settings?.android_haptics !== false;

  const tab = (view: View, label: string, Icon: typeof Clock) => (
    <button
      key={view}
      type="button"
      aria-current={currentView === view ? 'page' : undefined}
      onClick={() => props.onSelectTab(view)}
      className={`flex flex-1 flex-col items-center gap-0.5 py-2 text-xs font-medium ${currentView === view ? 'text-blue-700' : 'text-slate-600'}`}
    >
      <Icon className="h-5 w-5" aria-hidden="true" />
      {label}
    </button>
  );

  let screen: React.ReactNode;
  if (currentView === 'history') screen = <HistoryView deviceNames={props.deviceNames} compact />;
  else if (currentView === 'settings')
    screen = (
      <SettingsPage
        settings={props.settings}
        onSave={props.onSaveSettings}
        updateStatus={props.updateStatus}
        updateResult={props.updateResult}
        onCheckUpdates={props.onCheckUpdates}
        mobile
        onPickReceiveDirectory={props.onPickReceiveDirectory}
      />
    );
  else screen = <DevicesScreen {...props} />;

  return (
    <div
      className="mobile-shell"
      onPointerDownCapture={() => {
        if (haptics && typeof navigator.vibrate === 'function') navigator.vibrate(10);
      }}
    >
      {props.error && (
        <button type="button" role="alert" onClick={props.onClearError} className="mobile-error-bar">
          {props.error}
        </button>
      )}
      <div className="mobile-route-stack">
        <div key={currentView} className={`mobile-route mobile-route-${direction}`}>
          {screen}
        </div>
        {currentView === 'devices' && currentDevice && (
          <div className="mobile-chat-page" key={currentDevice.device_id}>
            <ChatScreen {...props} device={currentDevice} />
          </div>
        )}
      </div>
      <nav className="mobile-tab-bar" aria-label={t('主导航', 'Main navigation')}>
        {tab('devices', t('设备', 'Devices'), Smartphone)}
        {tab('history', t('历史', 'History'), Clock)}
        {tab('settings', t('设置', 'Settings'), SettingsIcon)}
      </nav>
    </div>
  );
}

function DevicesScreen(props: MobileShellProps) {
  const language = useLanguage();
  const t = (zh: string, en: string) => pickText(language, zh, en);
  const [query, setQuery] = useState('');
  const [refreshing, setRefreshing] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [hintTime, setHintTime] = useState(true);
  useEffect(() => {
    const timer = setTimeout(() => setHintTime(false), hintMs);
    return () => clearTimeout(timer);
  }, []);
  const needle = query.trim().toLowerCase();
  const rows = sortDevices(props.devices, language).filter(
    (d) => !needle || deviceDisplayName(d, language).toLowerCase().includes(needle),
  );
  const online = props.devices.filter((d) => d.is_online).length;
  const searching = refreshing || props.isDiscovering;

  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    const started = Date.now();
    try {
      await props.onRefresh();
    } finally {
      setTimeout(() => setRefreshing(false), Math.max(0, 500 - (Date.now() - started)));
    }
  };

  let status: string;
  if (searching && props.discoveryRemaining > 0)
    status = t(`正在搜索附近设备，剩余 ${props.discoveryRemaining} 秒`, `Searching nearby devices, ${props.discoveryRemaining}s left`);
  else if (searching) status = t('正在搜索附近设备', 'Searching nearby devices');
  else if (online > 0) status = t(`${online} 台设备在线，可以开始聊天。`, `${online} online, ready to chat.`);
  else if (props.devices.length > 0) status = t('设备均已离线。', 'All devices are offline.');
  else status = t('还没有发现设备。', 'No devices found yet.');

  return (
    <section className="mobile-screen" aria-label={t('设备中心', 'Devices')}>
      <header className="mobile-header">
        <AppLogo size={32} />
        <div className="min-w-0">
          <p className="text-sm font-semibold text-slate-900">Skiffdrop</p>
          <p className="text-xs text-slate-500">{t('局域网快传', 'LAN Transfer')}</p>
        </div>
      </header>
      <div className="flex items-end justify-between gap-3 px-4 pt-2">
        <div className="min-w-0">
          <h1 className="text-2xl font-semibold text-slate-900">{t('设备中心', 'Devices')}</h1>
          <p className="truncate text-sm text-slate-600">
            {t(`${online} 台在线，共 ${props.devices.length} 台`, `${online} online of ${props.devices.length}`)}
          </p>
        </div>
        <button
          type="button"
          onClick={() => void refresh()}
          aria-busy={searching}
          aria-label={t('刷新设备', 'Refresh devices')}
          className="flex h-11 w-11 flex-none items-center justify-center rounded-2xl bg-white text-slate-700 shadow-sm"
        >
          <RefreshCw className={`h-5 w-5 ${searching ? 'animate-spin' : ''}`} aria-hidden="true" />
        </button>
      </div>
      <div className="px-4 pt-3">
        <label className="relative block">
          <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-slate-500" aria-hidden="true" />
          <input
            type="search"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            placeholder={t('搜索设备名称', 'Search device names')}
            aria-label={t('搜索设备名称', 'Search device names')}
            className="h-11 w-full rounded-xl border border-slate-200 bg-white pl-9 pr-3 text-base"
          />
        </label>
      </div>
      <div className="mobile-list flex flex-col gap-3 px-4 py-3">
        <div className="rounded-2xl bg-white px-4 py-3 text-sm text-slate-700 shadow-sm" role="status" aria-live="polite">
          {status}
        </div>
        {props.sharedFileCount > 0 && (
          <div className="flex items-start gap-3 rounded-2xl border border-blue-200 bg-blue-50 px-4 py-3">
            <Share2 className="mt-0.5 h-5 w-5 flex-none text-blue-700" aria-hidden="true" />
            <div>
              <p className="text-sm font-medium text-blue-700">
                {t(`待发送 ${props.sharedFileCount} 个分享文件`, `${englishCount(props.sharedFileCount, 'shared file', 'shared files')} pending`)}
              </p>
              <p className="text-xs text-blue-700">{t('点击一台在线设备即可发送。', 'Tap an online device to send.')}</p>
            </div>
          </div>
        )}
        {rows.length > 0 ? (
          <ul className="flex flex-col gap-2">
            {rows.map((device) => (
              <MobileDeviceRow
                key={device.device_id}
                device={device}
                unread={props.unreadCounts[device.device_id] ?? 0}
                locked={props.deleteLockedDeviceIds.has(device.device_id)}
                confirming={confirming === device.device_id}
                onSelect={() => props.onSelectDevice(device)}
                onDelete={() => {
                  if (confirming !== device.device_id) {
                    setConfirming(device.device_id);
                    return;
                  }
                  setConfirming(null);
                  props.onDeleteDevice(device.device_id);
                }}
              />
            ))}
          </ul>
        ) : (
          <div className="rounded-2xl bg-white px-4 py-6 text-center text-sm text-slate-600 shadow-sm">
            {needle ? t('没有匹配的设备', 'No matching devices') : t('附近还没有设备', 'No devices nearby yet')}
          </div>
        )}
        {hintTime && props.devices.length === 0 && !needle && (
          <p className="rounded-2xl bg-slate-100 px-4 py-3 text-sm text-slate-600">
            {t('保持双方在同一 Wi-Fi，打开 Skiffdrop 后点击刷新。', 'Keep both devices on the same Wi-Fi, open Skiffdrop, then tap refresh.')}
          </p>
        )}
      </div>
    </section>
  );
}

function MobileDeviceRow(props: {
  device: Device;
  unread: number;
  locked: boolean;
  confirming: boolean;
  onSelect(): void;
  onDelete(): void;
}) {
  const language = useLanguage();
  const { device, unread } = props;
  const online = device.is_online;
  const Icon = normalizeDeviceType(device.device_type) === 'android' ? Smartphone : Monitor;
  return (
    <li className="flex items-center gap-2 rounded-2xl bg-white pr-2 shadow-sm" data-device-id={device.device_id}>
      <button type="button" onClick={props.onSelect} className="flex min-w-0 flex-1 items-center gap-3 px-4 py-3 text-left">
        <span className={`relative flex h-11 w-11 flex-none items-center justify-center rounded-xl ${online ? 'bg-emerald-100 text-emerald-700' : 'bg-slate-100 text-slate-500'}`}>
          <Icon className="h-5 w-5" aria-hidden="true" />
          <span className={`absolute -bottom-0.5 -right-0.5 h-3 w-3 rounded-full border-2 border-white ${online ? 'bg-emerald-500' : 'bg-slate-400'}`} />
        </span>
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-2">
            <span className="truncate text-base font-medium text-slate-900">{deviceDisplayName(device, language)}</span>
            <UnreadBadge count={unread} />
          </span>
          <span className="flex items-center gap-1 text-xs text-slate-600">
            {online ? <Wifi className="h-3 w-3" aria-hidden="true" /> : <WifiOff className="h-3 w-3" aria-hidden="true" />}
            <span className="truncate">
              {online ? `${pickText(language, '在线', 'Online')} · ${device.ip}` : `${pickText(language, '离线', 'Offline')} · ${lastSeenText(device.last_seen, language)}`}
            </span>
          </span>
        </span>
      </button>
      <button
        type="button"
        disabled={props.locked}
        onClick={props.onDelete}
        aria-label={props.confirming ? pickText(language, '确认删除设备', 'Confirm device deletion') : pickText(language, '删除设备', 'Delete device')}
        className={`flex h-11 flex-none items-center justify-center gap-1 rounded-xl px-3 text-sm ${props.confirming ? 'bg-red-600 font-medium text-white' : 'text-slate-500'}`}
      >
        <Trash2 className="h-4 w-4" aria-hidden="true" />
        {props.confirming && pickText(language, '确认', 'Confirm')}
      </button>
    </li>
  );
}

function ChatScreen(props: MobileShellProps & { device: Device }) {
  const language = useLanguage();
  const { device } = props;
  const [editing, setEditing] = useState(false);
  const messages = props.messages.get(device.device_id) ?? [];
  const name = deviceDisplayName(device, language);
  const loading = props.loadingMessageIds.has(device.device_id);
  const resetKey = `${device.device_id}|${device.device_name}|${device.alias ?? ''}|${language}`;
  return (
    <section className="mobile-chat flex h-full flex-col" aria-label={name}>
      <header className="mobile-chat-header">
        <button
          type="button"
          onClick={props.onBack}
          aria-label={pickText(language, '返回设备列表', 'Back to devices')}
          className="flex h-11 w-11 flex-none items-center justify-center rounded-xl text-slate-700"
        >
          <ArrowLeft className="h-5 w-5" aria-hidden="true" />
        </button>
        {editing ? (
          <AliasEditor
            key={resetKey}
            device={device}
            initial={name}
            onDone={() => setEditing(false)}
            onSave={(alias) => props.onUpdateAlias(device, alias)}
          />
        ) : (
          <div className="min-w-0 flex-1">
            <h2 className="truncate text-base font-semibold text-slate-900">{name}</h2>
            <p className="truncate text-xs text-slate-600">
              {device.is_online ? `${pickText(language, '在线', 'Online')} · ${device.ip}` : pickText(language, '离线', 'Offline')}
            </p>
          </div>
        )}
        <MoreMenuButton
          locked={messages.some(isDeleteLocked)}
          resetKey={resetKey}
          onEditAlias={() => setEditing(true)}
          onClearHistory={props.conversation.onClearHistory}
        />
      </header>
      <div className="min-h-0 flex-1">
        {loading && messages.length === 0 ? (
          <div className="flex flex-col gap-4 p-4" role="status" aria-label={pickText(language, '正在加载消息', 'Loading messages')}>
            <SkeletonBubbles />
          </div>
        ) : (
          <ConversationView
            {...props.conversation}
            device={device}
            messages={messages}
            isLoadingMessages={false}
            textDraft={props.drafts[device.device_id] ?? ''}
            onSelectFiles={props.onSelectFiles}
            mobileLayout
            preparingFileCount={props.preparing?.deviceId === device.device_id ? props.preparing.count : 0}
            scrollState={props.scrollStateOf(device.device_id)}
          />
        )}
      </div>
    </section>
  );
}
