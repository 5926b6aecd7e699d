import { useEffect, useLayoutEffect, useRef } from 'react';
import { AlertTriangle, ArrowDown, ArrowUp, ChevronLeft, Monitor, Paperclip, Smartphone, Wifi, WifiOff } from 'lucide-react';
import type { ChatMessage, Device } from '../lib/types';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { deviceDisplayName, normalizeDeviceType } from '../lib/devices';
import { formatMessageTime } from '../lib/format';
import { MessageCard } from './MessageCard';
import { EmptyState, SkeletonBubbles } from './PaneStates';

interface Props {
  device: Device;
  messages: ChatMessage[];
  isLoadingMessages?: boolean;
  textDraft: string;
  onTextDraftChange(deviceId: string, text: string): void;
  onCollapse?: () => void;
}

export function ConversationView({ device, messages, isLoadingMessages = false, onCollapse }: Props) {
  const language = useLanguage();
  const name = deviceDisplayName(device, language);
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
      </header>

      <div ref={scroller} className="chat-scroll min-h-0 flex-1 overflow-y-auto">
        {isLoadingMessages ? (
          <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6" role="status" aria-live="polite" aria-label={pickText(language, '正在加载消息', 'Loading messages')}>
            <SkeletonBubbles />
          </div>
        ) : messages.length > 0 ? (
          <ol className="message-list-reveal mx-auto flex max-w-3xl flex-col gap-4 px-5 py-6">
            {messages.map((message) => (
              <MessageRow key={message.message_id} message={message} />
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
    </section>
  );
}

function MessageRow({ message }: { message: ChatMessage }) {
  const language = useLanguage();
  const own = message.direction === 'send';
  return (
    <li className={`message-row-enter flex w-full flex-col gap-1 ${own ? 'items-end' : 'items-start'}`}>
      <div className="w-full max-w-[70%]">
        <p className={`mb-1 flex items-center gap-1 text-xs ${own ? 'justify-end text-blue-700' : 'text-emerald-700'}`}>
          {own ? <ArrowUp className="h-3 w-3" aria-hidden="true" /> : <ArrowDown className="h-3 w-3" aria-hidden="true" />}
          {own ? pickText(language, '发送', 'Sent') : pickText(language, '接收', 'Received')}
          {message.status === 'failed' && <AlertTriangle className="h-3 w-3 text-red-600" aria-label={pickText(language, '失败', 'Failed')} />}
        </p>
        <MessageCard message={message} isOwn={own} />
        <p className={`mt-1 text-[11px] text-slate-500 ${own ? 'text-right' : 'text-left'}`}>{formatMessageTime(message.timestamp)}</p>
      </div>
    </li>
  );
}
