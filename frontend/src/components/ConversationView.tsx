import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { AlertTriangle, ArrowDown, ArrowUp, ChevronLeft, Monitor, Paperclip, Smartphone, Wifi, WifiOff } from 'lucide-react';
import type { ChatMessage, Device } from '../lib/types';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { deviceDisplayName, normalizeDeviceType } from '../lib/devices';
import { formatMessageTime } from '../lib/format';
import { isDeleteLocked } from '../lib/messages';
import { MessageCard, type TransferAction } from './MessageCard';
import { Composer, type PickKind } from './Composer';
import {
  AliasEditor, MessageDeleteButton, MessageMenu, MoreMenuButton, useMessageDeletion, type MessageMenuState,
} from './ConversationActions';
import { EmptyState, SkeletonBubbles } from './PaneStates';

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
  onTransferAction(action: TransferAction, messageId: string): void;
  onOpenFileLocation?: (message: ChatMessage) => void;
  onClearHistory?: () => void;
  onSaveTextFailed(err: unknown): void;
}

export function ConversationView(props: Props) {
  const { device, messages, isLoadingMessages = false, onCollapse, textDraft, onTextDraftChange } = props;
  const language = useLanguage();
  const name = deviceDisplayName(device, language);
  const locked = messages.some(isDeleteLocked);
  const [editingAlias, setEditingAlias] = useState(false);
  // The editor's text starts over from the display name when the device, its names or the language change.
  const resetKey = `${device.device_id}|${device.device_name}|${device.alias ?? ''}|${language}`;
  const { deleting, hidden, remove } = useMessageDeletion(messages);
  const [menu, setMenu] = useState<MessageMenuState | null>(null);
  const openMenu = (message: ChatMessage, x: number, y: number, opener: HTMLElement | null) => {
    const isText = message.file_type === 'text';
    if (!isText && !(message.file_path && props.onOpenFileLocation)) return false;
    setMenu({ message, x, y, opener });
    return true;
  };
  const shown = messages.filter((m) => !hidden.has(m.message_id));
  const android = normalizeDeviceType(device.device_type) === 'android';
  const DeviceIcon = android ? Smartphone : Monitor;
  const transferring = messages.filter((m) => m.status === 'transferring').length;
  const waiting = messages.filter((m) => m.status === 'pending').length;

  // The list follows the newest message while the reader is at the bottom.
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element && atBottom.current) element.scrollTop = element.scrollHeight;
  }, [messages, isLoadingMessages]);
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const onScroll = () => {
      atBottom.current = element.scrollHeight - element.scrollTop - element.clientHeight < 48;
    };
    element.addEventListener('scroll', onScroll, { passive: true });
    return () => element.removeEventListener('scroll', onScroll);
  }, []);

  const activity: string[] = [];
  if (transferring > 0) activity.push(pickText(language, `${transferring} 个传输中`, `${transferring} transferring`));
  if (waiting > 0) activity.push(pickText(language, `${waiting} 个等待中`, `${waiting} waiting`));

  return (
    <section className="flex h-full flex-col bg-slate-50" aria-label={name}>
      <header className="mobile-hidden flex h-20 flex-none items-center gap-3 border-b border-slate-200 bg-white px-5">
        {onCollapse && (
          <button
            type="button"
            onClick={onCollapse}
            aria-label={pickText(language, '收起聊天面板', 'Collapse chat panel')}
            title={pickText(language, '收起聊天面板', 'Collapse chat panel')}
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

      <div ref={scroller} className="chat-scroll min-h-0 flex-1 overflow-y-auto">
        {isLoadingMessages ? (
          <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6" role="status" aria-live="polite" aria-label={pickText(language, '正在加载消息', 'Loading messages')}>
            <SkeletonBubbles />
          </div>
        ) : shown.length > 0 ? (
          <ol className="message-list-reveal mx-auto flex max-w-3xl flex-col gap-4 px-5 py-6">
            {shown.map((message) => (
              <MessageRow
                key={message.message_id}
                message={message}
                deleting={deleting.has(message.message_id)}
                onDelete={() => void remove(message)}
                onAction={(action) => props.onTransferAction(action, message.message_id)}
                onMenu={openMenu}
              />
            ))}
          </ol>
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
      <Composer
        deviceId={device.device_id}
        online={device.is_online}
        draft={textDraft}
        sending={props.sending ?? false}
        sendingText={props.sendingText ?? false}
        onDraftChange={onTextDraftChange}
        onSendText={props.onSendText}
        onSelectFiles={props.onSelectFiles}
        onStickToBottom={() => {
          atBottom.current = true;
          const element = scroller.current;
          if (element) element.scrollTop = element.scrollHeight;
        }}
      />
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

interface RowProps {
  message: ChatMessage;
  deleting: boolean;
  onDelete(): void;
  onAction(action: TransferAction): void;
  onMenu(message: ChatMessage, x: number, y: number, opener: HTMLElement | null): boolean;
}

function MessageRow({ message, deleting, onDelete, onAction, onMenu }: RowProps) {
  const language = useLanguage();
  const own = message.direction === 'send';
  const time = <span>{formatMessageTime(message.timestamp)}</span>;
  const remove = <MessageDeleteButton locked={isDeleteLocked(message)} deleting={deleting} onDelete={onDelete} />;
  return (
    <li
      tabIndex={0}
      className={`message-row group flex w-full flex-col gap-1 rounded-lg focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-500 ${deleting ? 'message-delete-out' : 'message-row-enter'} ${own ? 'items-end' : 'items-start'}`}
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
      <div className="w-full max-w-[70%]">
        <p className={`mb-1 flex items-center gap-1 text-xs ${own ? 'justify-end text-blue-700' : 'text-emerald-700'}`}>
          {own ? <ArrowUp className="h-3 w-3" aria-hidden="true" /> : <ArrowDown className="h-3 w-3" aria-hidden="true" />}
          {own ? pickText(language, '发送', 'Sent') : pickText(language, '接收', 'Received')}
          {message.status === 'failed' && <AlertTriangle className="h-3 w-3 text-red-600" aria-label={pickText(language, '失败', 'Failed')} />}
        </p>
        <MessageCard message={message} isOwn={own} onAction={onAction} />
        <p className={`mt-1 flex items-center gap-1 text-[11px] text-slate-500 ${own ? 'justify-end' : 'justify-start'}`}>
          {own ? <>{remove}{time}</> : <>{time}{remove}</>}
        </p>
      </div>
    </li>
  );
}
