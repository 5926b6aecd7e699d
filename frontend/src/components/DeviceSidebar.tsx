import { useEffect, useState } from 'react';
import {
  Check, Clock, History, Monitor, RefreshCw, Settings as SettingsIcon, Smartphone, Trash2, Upload, Wifi, WifiOff,
} from 'lucide-react';
import type { Device, View } from '../lib/types';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { deviceDisplayName, lastSeenText, normalizeDeviceType, sortDevices } from '../lib/devices';
import { AppLogo } from './AppLogo';

interface Props {
  devices: Device[];
  unreadCounts: Record<string, number>;
  currentDevice: Device | null;
  currentView: View;
  width?: number;
  isDiscovering?: boolean;
  startupDiscoveryRemaining?: number;
  dragTargetDeviceId?: string | null;
  deleteLockedDeviceIds?: Set<string>;
  deletingDeviceIds?: Set<string>;
  onSelectDevice(device: Device): void;
  onSelectView(view: View): void;
  onDeleteDevice(deviceId: string): void;
  onRefresh(): Promise<void> | void;
}

export function unreadBadge(count: number): string {
  return count > 99 ? '99+' : String(count);
}

export function UnreadBadge({ count }: { count: number }) {
  const language = useLanguage();
  if (count <= 0) return null;
  return (
    <span
      className="flex h-5 min-w-5 flex-none items-center justify-center rounded-full bg-red-600 px-1.5 text-[11px] font-semibold text-white"
      aria-label={pickText(language, `${unreadBadge(count)} 条未读`, `${unreadBadge(count)} unread`)}
    >
      {unreadBadge(count)}
    </span>
  );
}

export function DeviceSidebar(props: Props) {
  const language = useLanguage();
  const {
    devices, unreadCounts, currentDevice, currentView, width = 304, isDiscovering = false,
    startupDiscoveryRemaining = 0, dragTargetDeviceId = null,
  } = props;
  const locked = props.deleteLockedDeviceIds ?? new Set<string>();
  const deleting = props.deletingDeviceIds ?? new Set<string>();
  const [refreshing, setRefreshing] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const searching = refreshing || isDiscovering;
  const online = devices.filter((d) => d.is_online).length;
  const rows = sortDevices(devices, language);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await props.onRefresh();
    } finally {
      setTimeout(() => setRefreshing(false), 500);
    }
  };

  let status: string;
  if (searching && startupDiscoveryRemaining > 0)
    status = pickText(language, `正在搜索局域网设备，剩余 ${startupDiscoveryRemaining} 秒`, `Searching LAN devices, ${startupDiscoveryRemaining}s left`);
  else if (searching) status = pickText(language, '正在搜索局域网设备', 'Searching LAN devices');
  else if (devices.length === 0) status = pickText(language, '暂无已发现设备', 'No devices discovered');
  else
    status = pickText(
      language,
      `${online} 台在线，${devices.length - online} 台离线`,
      `${online} online, ${devices.length - online} offline`,
    );

  const tab = (view: View, label: string, icon: React.ReactNode) => (
    <button
      type="button"
      aria-pressed={currentView === view}
      onClick={() => props.onSelectView(view)}
      className={`flex flex-1 items-center justify-center gap-1.5 rounded-lg py-2 text-sm font-medium transition ${
        currentView === view ? 'bg-white text-slate-900 shadow-sm' : 'text-slate-600 hover:text-slate-900'
      }`}
    >
      {icon}
      {label}
    </button>
  );

  return (
    <aside
      className="flex h-full flex-none flex-col bg-white"
      // Inside the desktop layout the width follows the layout's variable, which a divider drag moves.
      style={{ width: `var(--desktop-sidebar-width, ${width}px)` }}
      aria-label={pickText(language, '设备侧边栏', 'Device sidebar')}
    >
      <header className="flex items-center gap-3 px-5 pb-4 pt-5">
        <AppLogo size={36} />
        <div className="min-w-0">
          <h1 className="text-base font-semibold text-slate-900">Skiffdrop</h1>
          <p className="truncate text-xs text-slate-500">{pickText(language, '局域网消息与文件传输', 'LAN messages and file transfer')}</p>
        </div>
      </header>

      <nav className="mx-4 flex gap-1 rounded-xl bg-slate-100 p-1">
        {tab('devices', pickText(language, '设备', 'Devices'), <Monitor className="h-4 w-4" aria-hidden="true" />)}
        {tab('history', pickText(language, '历史', 'History'), <History className="h-4 w-4" aria-hidden="true" />)}
      </nav>

      {currentView === 'devices' && (
        <>
          <div className="flex items-center justify-between gap-2 px-5 pb-2 pt-4">
            <p className="truncate text-xs text-slate-600" aria-live="polite">{status}</p>
            <button
              type="button"
              onClick={refresh}
              disabled={searching}
              aria-label={pickText(language, '刷新设备', 'Refresh devices')}
              data-tip={pickText(language, '刷新设备', 'Refresh devices')}
              className="flex h-8 w-8 items-center justify-center rounded-lg text-slate-600 hover:bg-slate-100"
            >
              <RefreshCw className={`h-4 w-4 ${searching ? 'animate-spin' : ''}`} aria-hidden="true" />
            </button>
          </div>
          <div className="smooth-scroll min-h-0 flex-1 overflow-y-auto px-3 pb-3">
            {rows.length > 0 ? (
              <ul className="motion-list flex flex-col gap-1">
                {rows.map((device) => (
                  <DeviceRow
                    key={device.device_id}
                    device={device}
                    unread={unreadCounts[device.device_id] ?? 0}
                    selected={currentDevice?.device_id === device.device_id}
                    dragTarget={dragTargetDeviceId === device.device_id}
                    locked={locked.has(device.device_id)}
                    deleting={deleting.has(device.device_id)}
                    confirming={confirming === device.device_id}
                    onSelect={() => props.onSelectDevice(device)}
                    onAskDelete={() => setConfirming(device.device_id)}
                    onCancelDelete={() => setConfirming(null)}
                    onConfirmDelete={() => {
                      setConfirming(null);
                      props.onDeleteDevice(device.device_id);
                    }}
                  />
                ))}
              </ul>
            ) : searching ? (
              <div className="flex flex-col items-center gap-2 px-6 py-12 text-center" role="status">
                <RefreshCw className="h-6 w-6 animate-spin text-blue-600" aria-hidden="true" />
                <p className="text-sm font-medium text-slate-700">{pickText(language, '正在搜索设备', 'Searching devices')}</p>
                <p className="text-xs text-slate-500">
                  {startupDiscoveryRemaining > 0
                    ? pickText(language, `启动搜索剩余 ${startupDiscoveryRemaining} 秒`, `${startupDiscoveryRemaining}s left in startup search`)
                    : pickText(language, '正在扫描同一局域网内的设备', 'Scanning devices on the same LAN')}
                </p>
              </div>
            ) : (
              <div className="flex flex-col items-center gap-2 px-6 py-12 text-center">
                <Monitor className="h-6 w-6 text-slate-400" aria-hidden="true" />
                <p className="text-sm font-medium text-slate-700">{pickText(language, '暂无设备', 'No devices')}</p>
                <p className="text-xs text-slate-500">
                  {pickText(language, '点击刷新搜索局域网设备，或确认双方在同一 Wi-Fi。', 'Refresh to search LAN devices, or make sure both devices are on the same Wi-Fi.')}
                </p>
              </div>
            )}
          </div>
        </>
      )}

      {currentView === 'history' && (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 px-6 text-center">
          <Clock className="h-6 w-6 text-slate-400" aria-hidden="true" />
          <p className="text-sm font-medium text-slate-700">{pickText(language, '传输历史', 'Transfer history')}</p>
          <p className="text-xs text-slate-500">{pickText(language, '可在主区域查看全部记录', 'View all records in the main panel')}</p>
        </div>
      )}
      {currentView === 'settings' && <div className="flex-1" />}

      <footer className="border-t border-slate-100 p-3">
        <button
          type="button"
          aria-pressed={currentView === 'settings'}
          onClick={() => props.onSelectView('settings')}
          className={`flex w-full items-center gap-2 rounded-lg px-3 py-2 text-sm font-medium ${
            currentView === 'settings' ? 'bg-blue-50 text-blue-700' : 'text-slate-600 hover:bg-slate-100'
          }`}
        >
          <SettingsIcon className="h-4 w-4" aria-hidden="true" />
          {pickText(language, '设置', 'Settings')}
        </button>
      </footer>
    </aside>
  );
}

interface RowProps {
  device: Device;
  unread: number;
  selected: boolean;
  dragTarget: boolean;
  locked: boolean;
  deleting: boolean;
  confirming: boolean;
  onSelect(): void;
  onAskDelete(): void;
  onCancelDelete(): void;
  onConfirmDelete(): void;
}

function DeviceRow(props: RowProps) {
  const language = useLanguage();
  const { device, unread, selected, dragTarget, locked, deleting, confirming } = props;
  const name = deviceDisplayName(device, language);
  const android = normalizeDeviceType(device.device_type) === 'android';
  const online = device.is_online;
  const [, setTick] = useState(0);
  // Last-seen texts age; a minute is the finest step they show.
  useEffect(() => {
    if (online) return;
    const timer = setInterval(() => setTick((n) => n + 1), 30_000);
    return () => clearInterval(timer);
  }, [online]);

  let highlight = 'hover:bg-slate-50 border-transparent';
  if (dragTarget && online) highlight = 'border-blue-500 ring-2 ring-blue-300';
  else if (dragTarget) highlight = 'border-red-500 ring-2 ring-red-300';
  else if (selected) highlight = 'bg-blue-50 border-blue-200';

  const Icon = dragTarget && online ? Upload : android ? Smartphone : Monitor;
  const iconTone = dragTarget && online ? 'bg-blue-600 text-white' : online ? 'bg-emerald-100 text-emerald-700' : 'bg-slate-100 text-slate-500';
  const stop = (handler: () => void) => (event: React.SyntheticEvent) => {
    event.stopPropagation();
    handler();
  };

  return (
    <li
      className={`device-delete-shell${deleting ? ' is-deleting' : ''}`}
      aria-hidden={deleting || undefined}
    >
      <div
        data-device-drop-id={device.device_id}
        data-drag-target={dragTarget ? 'true' : undefined}
        data-tip={online ? pickText(language, '拖放文件到此设备发送', 'Drop files here to send') : undefined}
        className={`group flex items-center gap-1 rounded-xl border pr-2 transition ${highlight}`}
      >
        <button
          type="button"
          aria-current={selected ? 'true' : undefined}
          onClick={props.onSelect}
          className="flex min-w-0 flex-1 items-center gap-3 rounded-xl py-2.5 pl-3 text-left"
        >
        <div className={`relative flex h-10 w-10 flex-none items-center justify-center rounded-xl ${iconTone}`}>
          <Icon className="h-5 w-5" aria-hidden="true" />
          <span
            className={`absolute -bottom-0.5 -right-0.5 h-3 w-3 rounded-full border-2 border-white ${online ? 'bg-emerald-500' : 'bg-slate-400'}`}
          />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className={`truncate text-sm font-medium ${online ? 'text-slate-900' : 'text-slate-500'}`}>{name}</span>
            <UnreadBadge count={unread} />
          </div>
          <div className="mt-0.5 flex items-center gap-1 text-xs text-slate-600">
            {online ? (
              <>
                <Wifi className="h-3 w-3" aria-hidden="true" />
                <span className="truncate">{device.ip}</span>
              </>
            ) : (
              <>
                <WifiOff className="h-3 w-3" aria-hidden="true" />
                <span className="truncate">
                  {pickText(language, '离线', 'Offline')} · {lastSeenText(device.last_seen, language)}
                </span>
              </>
            )}
          </div>
        </div>
        </button>
        <div className="flex flex-none items-center gap-1">
          {confirming ? (
            <>
              <button
                type="button"
                onClick={stop(props.onCancelDelete)}
                                aria-label={pickText(language, '取消删除设备', 'Cancel device deletion')}
                className="rounded-md px-2 py-1 text-xs text-slate-600 hover:bg-slate-100"
              >
                {pickText(language, '取消', 'Cancel')}
              </button>
              <button
                type="button"
                onClick={stop(props.onConfirmDelete)}
                                aria-label={pickText(language, '确认删除设备', 'Confirm device deletion')}
                className="flex items-center gap-1 rounded-md bg-red-600 px-2 py-1 text-xs font-medium text-white"
              >
                <Check className="h-3 w-3" aria-hidden="true" />
                {pickText(language, '确认', 'Confirm')}
              </button>
            </>
          ) : (
            <button
              type="button"
              disabled={locked}
              onClick={stop(props.onAskDelete)}
                            aria-label={pickText(language, '删除设备', 'Delete device')}
              data-tip={
                locked
                  ? pickText(language, '传输中不能删除，请先取消或等待完成', 'Transfers in progress cannot be deleted. Cancel them or wait until they finish.')
                  : pickText(language, '删除设备', 'Delete device')
              }
              className="flex h-8 w-8 items-center justify-center rounded-lg text-slate-500 hover:bg-red-50 hover:text-red-600"
            >
              <Trash2 className="h-4 w-4" aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
    </li>
  );
}
