// The page's root: it composes the hooks that each own one concern of the shared state (in
// src/root/) and draws the desktop layout or the Android one. It is the only place that calls
// the back end for the views' actions, through those hooks.
import { useMemo, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { LanguageContext } from './context';
import type { ChatMessage } from './lib/types';
import { deviceDisplayName } from './lib/devices';
import { pickText } from './lib/language';
import { DeviceSidebar } from './components/DeviceSidebar';
import { ConversationView } from './components/ConversationView';
import type { TransferAction } from './components/MessageCard';
import { HistoryView } from './components/HistoryView';
import { SettingsPage } from './components/SettingsPage';
import { ErrorBanner } from './components/ErrorBanner';
import { TooltipLayer } from './components/TooltipLayer';
import { PaneBoundary } from './components/PaneBoundary';
import { EmptyPane, HistoryLoadingSkeleton } from './components/PaneStates';
import { PaneDivider } from './components/PaneDivider';
import { useFileDrops } from './components/useFileDrops';
import { useUpdateCheck } from './components/useUpdateCheck';
import { useAndroidHost } from './android/useAndroidHost';
import { MobileShell } from './android/MobileShell';
import { useBanner } from './root/banner';
import { useSelection } from './root/useSelection';
import { useDeviceList } from './root/useDeviceList';
import { useSettings } from './root/useSettings';
import { useUnread } from './root/useUnread';
import { useMessageSync } from './root/useMessageSync';
import { useStartup } from './root/useStartup';
import { useWindowLayout } from './root/useWindowLayout';
import { useSending } from './root/useSending';
import { useRootActions } from './root/useRootActions';

export function AppRoot() {
  // First, so that the start-up check starts before the settings are read.
  const { updateStatus, updateResult, onCheckUpdates } = useUpdateCheck();
  const selection = useSelection();
  const { currentDevice, currentView, currentDeviceRef, currentViewRef, setCurrentDevice, setCurrentView } = selection;
  const [error, showError] = useState<string | null>(null);
  const deviceList = useDeviceList(selection);
  const { devices, devicesRef } = deviceList;
  const prefs = useSettings({ showError, refreshDevices: deviceList.refreshDevices });
  const { settings, language, currentLanguage, saveSettings } = prefs;
  const banner = useBanner(currentLanguage, showError);
  const unread = useUnread({ openDeviceId: selection.openDeviceId, deviceIds: deviceList.deviceIds });
  const sync = useMessageSync({
    selectedDeviceId: currentDevice?.device_id,
    currentDeviceRef,
    currentLanguage,
    banner,
    remember: unread.remember,
  });
  const { messages, loadingMessageIds, deleteLockedDeviceIds, scrollStateOf, onScrollStateChange } = sync;
  const { loading, foregroundRefresh } = useStartup({ currentDeviceRef, settings: prefs, deviceList, unread, sync, showError });
  const layout = useWindowLayout({ selection, isLoaded: sync.isLoaded, showError });
  const { width, paneVisible, paneReady, paneClosing, onCollapse } = layout;
  const sending = useSending({ currentDeviceRef, currentLanguage, banner, refreshDevices: deviceList.refreshDevices, sync });
  const { drafts, onDraftChange, onSendText, sendFiles } = sending;
  const actions = useRootActions({ selection, layout, deviceList, sync, unread, removeDraft: sending.removeDraft, banner });

  const { dragTargetDeviceId, sendDroppedPaths } = useFileDrops({
    devices: () => devicesRef.current,
    selected: () => currentDeviceRef.current,
    view: () => currentViewRef.current,
    refuseOffline: () => banner.say('该设备离线，无法发送文件。', 'This device is offline and cannot receive files.'),
    open: actions.openForDrop,
    send: (device, paths) => sendFiles(device, paths),
  });

  const android = useAndroidHost({
    language,
    settings,
    messages,
    currentDevice,
    currentView,
    selectDevice: setCurrentDevice,
    setView: setCurrentView,
    setError: showError,
    refreshDevices: () => deviceList.refreshDevices().then((list) => list ?? null),
    onRefresh: deviceList.onRefresh,
    foregroundRefresh,
    saveSettings,
    sendFiles,
    addMessages: sync.addMessages,
    removeMessages: sync.removeMessages,
  });

  const deviceNames = useMemo(
    () => Object.fromEntries(devices.map((d) => [d.device_id, deviceDisplayName(d, language)])),
    [devices, language],
  );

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

  // What both layouts' conversations are handed.
  const conversation = {
    onTextDraftChange: onDraftChange,
    sending: sending.sending,
    sendingText: sending.sendingText,
    onSendText,
    onTransferAction: (action: TransferAction, id: string) => void sync.onTransferAction(action, id),
    onOpenFileLocation: (m: ChatMessage) => void actions.onOpenFileLocation(m),
    onClearHistory: () => void actions.onClearHistory(),
    onSaveTextFailed: actions.onSaveTextFailed,
    onScrollStateChange,
  };

  if (android.mobile) {
    return (
      <LanguageContext.Provider value={language}>
        <MobileShell
          devices={devices}
          unreadCounts={unread.unreadCounts}
          currentDevice={currentDevice}
          currentView={currentView}
          messages={messages}
          loadingMessageIds={loadingMessageIds}
          drafts={drafts}
          deviceNames={deviceNames}
          isDiscovering={deviceList.isDiscovering}
          discoveryRemaining={deviceList.discoveryRemaining}
          deleteLockedDeviceIds={deleteLockedDeviceIds}
          sharedFileCount={android.share?.paths.length ?? 0}
          error={error}
          settings={settings}
          updateStatus={updateStatus}
          updateResult={updateResult}
          onCheckUpdates={onCheckUpdates}
          onSaveSettings={saveSettings}
          onSelectDevice={(device) => {
            void actions.onSelectDevice(device);
            void android.sendShareTo(device);
          }}
          onSelectTab={actions.onSelectTab}
          onBack={() => void android.goBack()}
          onDeleteDevice={(id) => void actions.onDeleteDevice(id)}
          onRefresh={deviceList.onRefresh}
          onClearError={() => showError(null)}
          onSelectFiles={(kind) => void sending.onSelectFiles(kind, android.selectFiles)}
          onUpdateAlias={actions.onUpdateAlias}
          onPickReceiveDirectory={android.pickReceiveDirectory}
          preparing={android.preparing}
          scrollStateOf={scrollStateOf}
          conversation={{
            ...conversation,
            // Straight to sending: this layout has no repeat rule and no offline refusal for drops.
            onSendFiles: (paths) => {
              if (currentDevice) void sendFiles(currentDevice, paths);
            },
          }}
        />
        <TooltipLayer />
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
            onReload={prefs.reloadSettings}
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
            onCollapse={onCollapse}
            onSelectFiles={(kind) => void sending.onSelectFiles(kind)}
            onSendFiles={(paths) => void sendDroppedPaths(currentDevice, paths)}
            scrollState={scrollStateOf(currentDevice.device_id)}
            {...conversation}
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
          unreadCounts={unread.unreadCounts}
          currentDevice={currentDevice}
          currentView={currentView}
          width={width}
          isDiscovering={deviceList.isDiscovering}
          startupDiscoveryRemaining={deviceList.discoveryRemaining}
          dragTargetDeviceId={dragTargetDeviceId}
          deleteLockedDeviceIds={deleteLockedDeviceIds}
          deletingDeviceIds={deviceList.deletingIds}
          onSelectDevice={actions.onSelectDevice}
          onSelectView={actions.onSelectView}
          onDeleteDevice={actions.onDeleteDevice}
          onRefresh={deviceList.onRefresh}
        />
        {paneVisible && (
          <>
            <PaneDivider width={width} onWidthChange={layout.setWidth} />
            <main className="desktop-pane-shell" style={{ minWidth: `${Math.max(376, 800 - width - 4)}px` }}>
              <div className={`desktop-pane-motion${paneClosing ? ' is-closing' : ''}`} aria-hidden={paneClosing || undefined}>
                {pane}
              </div>
            </main>
          </>
        )}
        {error && <ErrorBanner text={error} onClose={() => showError(null)} />}
      </div>
      <TooltipLayer />
    </LanguageContext.Provider>
  );
}
