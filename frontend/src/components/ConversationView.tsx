import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  AlertTriangle, ArrowDown, ArrowUp, ChevronLeft, ChevronUp, Monitor, Paperclip, Smartphone, Upload, Wifi, WifiOff,
} from 'lucide-react';
import type { ChatMessage, Device } from '../lib/types';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { deviceDisplayName, normalizeDeviceType } from '../lib/devices';
import { formatMessageTime } from '../lib/format';
import { isDeleteLocked, summaryOf } from '../lib/messages';
import { MessageCard, type TransferAction } from './MessageCard';
import { Composer, type PickKind } from './Composer';
import {
  AliasEditor, MessageDeleteButton, MessageMenu, MoreMenuButton, useMessageDeletion, type MessageMenuState,
} from './ConversationActions';
import { EmptyState, SkeletonBubbles } from './PaneStates';
import { orderedMessages, type ScrollState } from '../lib/conversationWindow';
import { useArrivalMotion, useConversationScroll } from './useConversationScroll';
import { useDropVeil } from './useFileDrops';
import { droppedFilePaths } from '../lib/drops';
import { useKeyboardTracking } from './useKeyboardTracking';
import { useLatest } from './useLatest';

interface Props {
  device: Device;
  messages: ChatMessage[];
  isLoadingMessages?: boolean;
  textDraft: string;
  onTextDraftChange(deviceId: string, text: string): void;
  onCollapse?: () => void;
  sending?: boolean;
  sendingText?: boolean;
  onSendText(text: string): Promise<boolean>;
  onSelectFiles(kind: PickKind): void;
  // Files dropped on the view whose paths the web view tells; the root decides what is sent.
  onSendFiles(paths: string[]): void;
  onTransferAction(action: TransferAction, messageId: string): void;
  onOpenFileLocation?: (message: ChatMessage) => void;
  onClearHistory?: () => void;
  onSaveTextFailed(err: unknown): void;
  scrollState?: ScrollState;
  onScrollStateChange?: (deviceId: string, state: ScrollState) => void;
  // The Android host's layout: no header, no menu of a message, narrow at any width.
  mobileLayout?: boolean;
  // Files the Android host is still copying for a send.
  preparingFileCount?: number;
}

const narrowWindow = () => window.innerWidth <= 767;
const focusFollowUpMs = 180;

export function ConversationView(props: Props) {
  const { device, messages, isLoadingMessages = false, onCollapse, textDraft, onTextDraftChange } = props;
  const { mobileLayout = false, preparingFileCount = 0 } = props;
  const narrow = useCallback(() => mobileLayout || narrowWindow(), [mobileLayout]);
  // Keyboard tracking belongs to a view that starts out narrow.
  const [createdNarrow] = useState(narrow);
  const language = useLanguage();
  const name = deviceDisplayName(device, language);
  // Summed once per conversation and then carried from one arrival to the next.
  const { transferring, waiting, locked: lockedCount } = summaryOf(messages);
  const locked = lockedCount > 0;
  const [editingAlias, setEditingAlias] = useState(false);
  // The editor's text starts over from the display name when the device, its names or the language change.
  const resetKey = `${device.device_id}|${device.device_name}|${device.alias ?? ''}|${language}`;
  const { deleting, hidden, remove } = useMessageDeletion(messages);
  const [menu, setMenu] = useState<MessageMenuState | null>(null);
  const openMenu = (message: ChatMessage, x: number, y: number, opener: HTMLElement | null) => {
    if (mobileLayout) return false;
    const isText = message.file_type === 'text';
    if (!isText && !(message.file_path && props.onOpenFileLocation)) return false;
    setMenu({ message, x, y, opener });
    return true;
  };
  // The rows' handlers stay the same function across redraws (they read the newest render's
  // values), so that a redraw which changed no message draws no row again.
  const rowHandlers = useLatest({ openMenu, remove, onTransferAction: props.onTransferAction });
  const onRowMenu = useCallback(
    (message: ChatMessage, x: number, y: number, opener: HTMLElement | null) => rowHandlers.current.openMenu(message, x, y, opener),
    [rowHandlers],
  );
  const onRowDelete = useCallback((message: ChatMessage) => void rowHandlers.current.remove(message), [rowHandlers]);
  const onRowAction = useCallback(
    (action: TransferAction, messageId: string) => rowHandlers.current.onTransferAction(action, messageId),
    [rowHandlers],
  );
  const ordered = useMemo(() => orderedMessages(messages), [messages]);
  const shown = useMemo(
    () => (hidden.size === 0 ? ordered : ordered.filter((m) => !hidden.has(m.message_id))),
    [ordered, hidden],
  );
  const android = normalizeDeviceType(device.device_type) === 'android';
  const DeviceIcon = android ? Smartphone : Monitor;

  const { scroller, drawn, hasEarlier, loadEarlier, followBottom, stickNow, observe } = useConversationScroll({
    deviceId: device.device_id,
    shown,
    orderedCount: ordered.length,
    stored: props.scrollState,
    onReport: props.onScrollStateChange,
    narrow,
  });
  const { arrived, revealing } = useArrivalMotion(device.device_id, shown, isLoadingMessages);
  const column = useRef<HTMLDivElement>(null);
  const composerBar = useRef<HTMLDivElement>(null);
  useEffect(() => observe(scroller.current, column.current, composerBar.current), [observe, scroller]);

  const [attachOpen, setAttachOpen] = useState(false);
  const view = useRef<HTMLElement>(null);
  // The root sends what is dropped here; the view shows the newest messages for it.
  const dragOver = useDropVeil(view, () => {
    stickNow();
    setAttachOpen(false);
  });
  // Files dropped on the view itself, where the web view tells their paths (on the desktop the
  // window takes file drags before the page sees them, and they come as the events above).
  const sendDropped = useLatest(props.onSendFiles);
  const dropOnView = (event: React.DragEvent) => {
    const paths = droppedFilePaths(event.dataTransfer?.files);
    if (paths.length === 0) return;
    event.preventDefault();
    stickNow();
    setAttachOpen(false);
    requestAnimationFrame(() => sendDropped.current(paths));
  };

  // Files being prepared show at the end of the list and end any attachment choice.
  const preparing = preparingFileCount > 0;
  useEffect(() => {
    if (!preparing) return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the host starts preparing files on its own; the choice it answers closes
    setAttachOpen(false);
    stickNow();
  }, [preparing, stickNow]);

  // A focused composer in the narrow layout keeps the newest message above the keyboard.
  const field = useRef<HTMLTextAreaElement | null>(null);
  const [keyboardFocused, setKeyboardFocused] = useState(false);
  const focusTimer = useRef(0);
  useEffect(() => () => clearTimeout(focusTimer.current), []);
  const onComposerFocus = (focused: boolean) => {
    if (!narrow()) return;
    setKeyboardFocused(focused);
    clearTimeout(focusTimer.current);
    if (!focused) return;
    stickNow();
    requestAnimationFrame(stickNow);
    focusTimer.current = window.setTimeout(stickNow, focusFollowUpMs);
  };
  const newestId = shown.length > 0 ? shown[shown.length - 1].message_id : undefined;
  // Each new message, not each change of focus, asks whether the keyboard's composer is still in use.
  const typingNarrow = useLatest(() => keyboardFocused && narrow() && document.activeElement === field.current);
  useEffect(() => {
    if (typingNarrow.current()) stickNow();
  }, [newestId, shown.length, typingNarrow, stickNow]);
  const composerField = useCallback(() => field.current, []);
  useKeyboardTracking({ enabled: createdNarrow, view, bar: composerBar, field: composerField, stickNow });

  const activity: string[] = [];
  if (transferring > 0) activity.push(pickText(language, `${transferring} 个传输中`, `${transferring} transferring`));
  if (waiting > 0) activity.push(pickText(language, `${waiting} 个等待中`, `${waiting} waiting`));

  return (
    <section
      ref={view}
      className={`relative flex h-full flex-col bg-slate-50${createdNarrow ? ' keyboard-tracking' : ''}${keyboardFocused ? ' mobile-keyboard-focused' : ''}`}
      aria-label={name}
      onDragOver={(event) => {
        if (Array.from(event.dataTransfer?.types ?? []).includes('Files')) event.preventDefault();
      }}
      onDrop={dropOnView}
    >
      {!mobileLayout && (
      <header className="mobile-hidden flex h-20 flex-none items-center gap-3 border-b border-slate-200 bg-white px-5">
        {onCollapse && (
          <button
            type="button"
            onClick={onCollapse}
            aria-label={pickText(language, '收起聊天面板', 'Collapse chat panel')}
            data-tip={pickText(language, '收起聊天面板', 'Collapse chat panel')}
            className="flex h-9 w-9 items-center justify-center rounded-lg text-slate-600 hover:bg-slate-100"
          >
            <ChevronLeft className="h-5 w-5" aria-hidden="true" />
          </button>
        )}
        <div className={`relative flex h-10 w-10 flex-none items-center justify-center rounded-xl ${device.is_online ? 'bg-emerald-100 text-emerald-700' : 'bg-slate-100 text-slate-500'}`}>
          <DeviceIcon className="h-5 w-5" aria-hidden="true" />
          {device.is_online && <span className="absolute -bottom-0.5 -right-0.5 h-3 w-3 rounded-full border-2 border-white bg-emerald-500" />}
        </div>
        {editingAlias ? (
          <AliasEditor key={resetKey} device={device} initial={name} onDone={() => setEditingAlias(false)} />
        ) : (
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-base font-semibold text-slate-900">{name}</h2>
          <p className="flex items-center gap-1 truncate text-xs text-slate-500">
            {device.is_online ? (
              <>
                <Wifi className="h-3 w-3 flex-none" aria-hidden="true" />
                <span className="truncate">{pickText(language, '在线', 'Online')} · {device.ip}</span>
              </>
            ) : (
              <>
                <WifiOff className="h-3 w-3 flex-none" aria-hidden="true" />
                <span className="truncate">{pickText(language, '离线，文字消息将在上线后发送', 'Offline, text messages will send when online')}</span>
              </>
            )}
            {activity.length > 0 && (
              <span className="ml-1 flex-none text-blue-700">{activity.join(pickText(language, '，', ', '))}</span>
            )}
          </p>
        </div>
        )}
        <MoreMenuButton
          locked={locked}
          resetKey={resetKey}
          onEditAlias={() => setEditingAlias(true)}
          onClearHistory={props.onClearHistory}
        />
      </header>
      )}

      <div ref={scroller} className="chat-scroll min-h-0 flex-1 overflow-y-auto">
        <div ref={column} className="min-h-full">
        {isLoadingMessages ? (
          <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6" role="status" aria-live="polite" aria-label={pickText(language, '正在加载消息', 'Loading messages')}>
            <SkeletonBubbles />
          </div>
        ) : drawn.length > 0 ? (
          <div className={`mx-auto max-w-3xl px-5 py-6${revealing ? ' message-list-reveal' : ''}`}>
          {hasEarlier && (
            <div className="mb-4 flex justify-center">
              <button
                type="button"
                onClick={loadEarlier}
                aria-label={pickText(language, '加载更早消息', 'Load earlier messages')}
                className="flex items-center gap-1 rounded-full border border-slate-200 bg-white px-3 py-1 text-xs text-slate-600 shadow-sm hover:bg-slate-100"
              >
                <ChevronUp className="h-3.5 w-3.5" aria-hidden="true" />
                {pickText(language, '更早消息', 'Earlier messages')}
              </button>
            </div>
          )}
          <ol className="flex flex-col gap-4">
            {drawn.map((message) => (
              <MessageRow
                key={message.message_id}
                message={message}
                entering={arrived.has(message.message_id)}
                deleting={deleting.has(message.message_id)}
                onDelete={onRowDelete}
                onAction={onRowAction}
                onMenu={onRowMenu}
              />
            ))}
          </ol>
          </div>
        ) : (
          <div className="flex h-full items-center justify-center">
            <EmptyState
              icon={<Paperclip className="h-6 w-6" aria-hidden="true" />}
              title={pickText(language, '还没有消息', 'No messages yet')}
              hint={pickText(language, '发送文字、图片或文件开始传输', 'Send text, images, or files to start')}
            />
          </div>
        )}
        </div>
      </div>
      <Composer
        barRef={composerBar}
        fieldRef={field}
        narrow={narrow}
        onFocusChange={onComposerFocus}
        menuOpen={attachOpen}
        onMenuOpenChange={setAttachOpen}
        deviceId={device.device_id}
        online={device.is_online}
        draft={textDraft}
        sending={props.sending ?? false}
        preparing={preparing}
        sendingText={props.sendingText ?? false}
        onDraftChange={onTextDraftChange}
        onSendText={props.onSendText}
        onSelectFiles={props.onSelectFiles}
        onStickToBottom={stickNow}
        onResized={followBottom}
      />
      {dragOver && <DropVeil name={name} />}
      {menu && (
        <MessageMenu
          state={menu}
          onClose={() => setMenu(null)}
          onOpenFileLocation={props.onOpenFileLocation}
          onSaveFailed={props.onSaveTextFailed}
        />
      )}
    </section>
  );
}

function DropVeil({ name }: { name: string }) {
  const language = useLanguage();
  return (
    <div className="drop-veil pointer-events-none absolute inset-3 z-20 flex flex-col items-center justify-center gap-2 rounded-2xl border-2 border-dashed border-blue-400 text-center">
      <div className="flex h-12 w-12 items-center justify-center rounded-2xl bg-blue-600 text-white">
        <Upload className="h-6 w-6" aria-hidden="true" />
      </div>
      <p className="text-base font-semibold text-blue-700">{pickText(language, '释放文件开始传输', 'Release to start transfer')}</p>
      <p className="text-sm text-slate-600">{pickText(language, `文件将发送到 ${name}`, `Files will be sent to ${name}`)}</p>
    </div>
  );
}

interface RowProps {
  message: ChatMessage;
  entering: boolean;
  deleting: boolean;
  onDelete(message: ChatMessage): void;
  onAction(action: TransferAction, messageId: string): void;
  onMenu(message: ChatMessage, x: number, y: number, opener: HTMLElement | null): boolean;
}

// Drawn again only when its message or its marks change: a conversation's redraw (every poll)
// goes over the drawn rows without drawing each anew.
const MessageRow = memo(function MessageRow({ message, entering, deleting, onDelete, onAction, onMenu }: RowProps) {
  const language = useLanguage();
  const own = message.direction === 'send';
  const time = <span>{formatMessageTime(message.timestamp)}</span>;
  const remove = <MessageDeleteButton locked={isDeleteLocked(message)} deleting={deleting} onDelete={() => onDelete(message)} />;
  const act = (action: TransferAction) => onAction(action, message.message_id);
  return (
    <li
      tabIndex={0}
      className={`message-row group flex w-full flex-col gap-1 rounded-lg focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-500 ${deleting ? 'message-delete-out' : entering ? 'message-row-enter' : ''} ${own ? 'items-end' : 'items-start'}`}
      onContextMenu={(event) => {
        if (onMenu(message, event.clientX, event.clientY, event.currentTarget)) event.preventDefault();
      }}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
          const box = event.currentTarget.getBoundingClientRect();
          if (onMenu(message, box.left + box.width / 2, box.top + box.height / 2, event.currentTarget)) event.preventDefault();
        }
      }}
    >
      <div className="message-bubble w-full max-w-[70%]">
        <p className={`mb-1 flex items-center gap-1 text-xs ${own ? 'justify-end text-blue-700' : 'text-emerald-700'}`}>
          {own ? <ArrowUp className="h-3 w-3" aria-hidden="true" /> : <ArrowDown className="h-3 w-3" aria-hidden="true" />}
          {own ? pickText(language, '发送', 'Sent') : pickText(language, '接收', 'Received')}
          {message.status === 'failed' && <AlertTriangle className="h-3 w-3 text-red-600" aria-label={pickText(language, '失败', 'Failed')} />}
        </p>
        <MessageCard message={message} isOwn={own} onAction={act} />
        <p className={`mt-1 flex items-center gap-1 text-[11px] text-slate-500 ${own ? 'justify-end' : 'justify-start'}`}>
          {own ? <>{remove}{time}</> : <>{time}{remove}</>}
        </p>
      </div>
    </li>
  );
});
