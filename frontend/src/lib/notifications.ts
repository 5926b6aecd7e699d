// System notifications for incoming messages and for transfers that finish or fail.
import type { ChatMessage, Language, Settings } from './types';
import { normalizeLanguage, pickText } from './language';
import { androidBridge, isMobileRuntime } from '../android/bridge';

// The title for a message event, or null when the event is not worth a notification. A message
// seen for the first time has no previous status, so its status counts as changed.
export function notificationTitle(
  message: Pick<ChatMessage, 'direction' | 'file_type' | 'status'>,
  isNew: boolean,
  previousStatus: string | undefined,
  language: Language,
): string | null {
  const receive = message.direction === 'receive';
  if (isNew && receive) {
    return message.file_type === 'text'
      ? pickText(language, '收到新消息', 'New message received')
      : pickText(language, '收到新文件', 'Incoming file');
  }
  if (message.status === previousStatus) return null;
  if (message.status === 'completed' && receive) return pickText(language, '接收完成', 'Receive completed');
  if (message.status === 'completed' && message.direction === 'send') return pickText(language, '发送完成', 'Send completed');
  if (message.status === 'failed') return pickText(language, '传输失败', 'Transfer failed');
  return null;
}

// The body is the peer's own text; the notification interface shows it as plain text.
export function notificationBody(message: Pick<ChatMessage, 'file_name'>, language: Language): string {
  return message.file_name ? message.file_name : pickText(language, '未命名传输', 'Unnamed transfer');
}

export function showTransferNotification(
  settings: Settings | null,
  message: ChatMessage,
  isNew: boolean,
  previousStatus: string | undefined,
): void {
  if (!settings || !settings.notification) return;
  const language = normalizeLanguage(settings.language);
  const title = notificationTitle(message, isNew, previousStatus, language);
  if (!title) return;
  const body = notificationBody(message, language);
  const bridge = androidBridge();
  if (bridge && typeof bridge.showNotification === 'function') {
    bridge.showNotification(title, body);
    return;
  }
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  new Notification(title, { body });
}

export async function requestNotificationPermission(): Promise<void> {
  if (isMobileRuntime()) return;
  if (typeof Notification === 'undefined') return;
  if (Notification.permission === 'default') await Notification.requestPermission();
}
