import type { ChatMessage } from './types';

export const placeholderPrefix = 'pending-send-';

export function clampProgress(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
}

// A file still pending, running or paused may not be deleted, nor its conversation or device.
export function isDeleteLocked(message: ChatMessage): boolean {
  return (
    message.file_type !== 'text' &&
    (message.status === 'pending' || message.status === 'transferring' || message.status === 'paused')
  );
}

const hasProgress = (m: ChatMessage) => typeof m.progress === 'number' && Number.isFinite(m.progress);

// Shown progress never goes down, except when a failed or canceled transfer starts over. The new
// version itself is answered when its progress stands, so that a list merged with an unchanged
// answer holds the answer's own entries (and compares equal to it entry by entry at once).
export function mergeProgress(old: ChatMessage, next: ChatMessage): ChatMessage {
  if (next.status === 'pending' && (old.status === 'failed' || old.status === 'canceled')) return next;
  if (!hasProgress(old) && !hasProgress(next)) return next;
  const progress = next.status === 'completed' ? 100 : Math.max(old.progress ?? 0, next.progress ?? 0);
  return next.progress === progress ? next : { ...next, progress };
}

// A transfer the user paused here keeps showing "paused" while the back end still reports it running.
export function applyPausedOverride(
  message: ChatMessage,
  pausedOverrides: Set<string>,
  current: ChatMessage | undefined,
): ChatMessage {
  if (!pausedOverrides.has(message.message_id)) return message;
  if (message.status !== 'transferring' && message.status !== 'pending') {
    if (message.status === 'completed' || message.status === 'failed' || message.status === 'canceled') {
      pausedOverrides.delete(message.message_id);
    }
    return message;
  }
  return {
    ...message,
    status: 'paused',
    progress: Math.max(current?.progress ?? 0, message.progress ?? 0),
    speed: null,
    error: current?.error ? current.error : message.error,
  };
}

export function mergeEventMessage(list: readonly ChatMessage[] | undefined, message: ChatMessage): ChatMessage[] {
  let next = [...(list ?? [])];
  if (message.direction === 'send' && !message.message_id.startsWith(placeholderPrefix)) {
    next = next.filter((m) => !m.message_id.startsWith(placeholderPrefix));
  }
  const index = next.findIndex((m) => m.message_id === message.message_id);
  if (index >= 0) next[index] = mergeProgress(next[index], message);
  else next.push(message);
  return next;
}

export function setOptimisticStatus(list: readonly ChatMessage[], messageId: string, status: string): ChatMessage[] {
  const index = list.findIndex((m) => m.message_id === messageId);
  if (index < 0) return [...list];
  const next = [...list];
  const entry = next[index];
  next[index] = {
    ...entry,
    status,
    progress: status === 'pending' ? 0 : entry.progress,
    speed: null,
    error: status === 'transferring' || status === 'paused' ? null : entry.error,
  };
  return next;
}

const messageFields: ReadonlyArray<keyof ChatMessage> = [
  'message_id', 'device_id', 'file_id', 'file_name', 'file_size', 'file_type', 'direction', 'status',
  'timestamp', 'thumbnail', 'progress', 'speed', 'error', 'file_path',
];

// Absent and null optional fields count as equal, so a refresh that brings nothing redraws nothing.
// The same entry object is equal without looking at its fields.
export function sameMessages(a: readonly ChatMessage[], b: readonly ChatMessage[]): boolean {
  if (a === b) return true;
  return (
    a.length === b.length &&
    a.every((m, i) => m === b[i] || messageFields.every((field) => (m[field] ?? null) === (b[i][field] ?? null)))
  );
}

const stringFields = ['message_id', 'device_id', 'file_id', 'file_name', 'file_type', 'direction', 'status'] as const;

// Payloads come from the host as JSON text; anything that is not a message is not one.
export function asChatMessage(value: unknown): ChatMessage | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (!stringFields.every((key) => typeof record[key] === 'string')) return null;
  if (typeof record.file_size !== 'number' || typeof record.timestamp !== 'number') return null;
  return record as unknown as ChatMessage;
}
