import { useCallback, useEffect, useRef, useState } from 'react';
import { useLatest } from './useLatest';
import {
  AlertCircle, Archive, Check, CheckCircle2, Clipboard, Clock, File, FileAudio, FileImage, FileText, FileVideo,
  Loader2, MessageSquare, Pause, Play, RotateCcw, X,
} from 'lucide-react';
import type { ChatMessage, Language } from '../lib/types';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { formatBytes, formatSpeed } from '../lib/format';
import { transferErrorText } from '../lib/errors';
import { clampProgress, stalledAfterMs } from '../lib/messages';
import { copyText } from '../lib/clipboard';

export type TransferAction = 'pause' | 'resume' | 'cancel' | 'retry';

const kindIcons: Record<string, typeof File> = {
  image: FileImage,
  video: FileVideo,
  audio: FileAudio,
  document: FileText,
  archive: Archive,
  text: MessageSquare,
};

export function FileKindIcon({ kind, className }: { kind: string; className: string }) {
  const Icon = kindIcons[kind] ?? File;
  return <Icon className={className} aria-hidden="true" />;
}

export function statusLabel(status: string, language: Language): string {
  switch (status) {
    case 'pending': return pickText(language, '等待', 'Waiting');
    case 'transferring': return pickText(language, '传输中', 'Transferring');
    case 'completed': return pickText(language, '完成', 'Done');
    case 'failed': return pickText(language, '失败', 'Failed');
    case 'paused': return pickText(language, '暂停', 'Paused');
    case 'canceled': return pickText(language, '取消', 'Canceled');
    default: return status;
  }
}

const statusTone: Record<string, { pill: string; border: string }> = {
  pending: { pill: 'bg-slate-100 text-slate-600', border: 'border-slate-200' },
  transferring: { pill: 'bg-blue-50 text-blue-700', border: 'border-blue-200' },
  completed: { pill: 'bg-emerald-50 text-emerald-700', border: 'border-emerald-200' },
  failed: { pill: 'bg-red-50 text-red-700', border: 'border-red-200' },
  paused: { pill: 'bg-amber-50 text-amber-700', border: 'border-amber-200' },
  canceled: { pill: 'bg-slate-100 text-slate-600', border: 'border-slate-200' },
};
const toneOf = (status: string) => statusTone[status] ?? statusTone.pending;

export function StatusIcon({ status, className = 'h-3.5 w-3.5' }: { status: string; className?: string }) {
  switch (status) {
    case 'pending': return <Clock className={className} aria-hidden="true" />;
    case 'transferring': return <Loader2 className={`${className} animate-spin`} aria-hidden="true" />;
    case 'completed': return <CheckCircle2 className={className} aria-hidden="true" />;
    case 'failed': return <AlertCircle className={className} aria-hidden="true" />;
    case 'paused': return <Pause className={className} aria-hidden="true" />;
    case 'canceled': return <X className={className} aria-hidden="true" />;
    default: return null;
  }
}

// Between progress events the bar moves on from the reported speed, never backwards and never
// more than four points past the report nor beyond 99.4 %.
export function extrapolatedProgress(
  shown: number,
  sample: { progress: number; sampledAt: number; speed: number },
  now: number,
  fileSize: number,
  reported: number,
): number {
  if (sample.speed <= 0 || fileSize <= 0) return shown;
  const seconds = Math.max(0, (now - sample.sampledAt) / 1000);
  const estimate = sample.progress + ((sample.speed * seconds) / fileSize) * 100;
  const cap = Math.min(99.4, reported + 4);
  return Math.max(shown, Math.min(estimate, cap));
}

// A transfer whose progress has not moved for a while shows no speed: the last one reported
// is no longer what its bytes do. The clock starts over whenever the progress (or the message
// or its status) changes.
function useStalled(message: ChatMessage): boolean {
  const watching = message.file_type !== 'text' && message.status === 'transferring' && (message.speed ?? 0) > 0;
  const moved = `${message.message_id}|${message.status}|${message.progress ?? ''}`;
  const [stalledAt, setStalledAt] = useState<string | null>(null);
  // The wait is read from the newest report without starting the clock over.
  const wait = useLatest(stalledAfterMs(message.speed ?? 0, message.file_size));
  useEffect(() => {
    if (!watching) return;
    const timer = setTimeout(() => setStalledAt(moved), wait.current);
    return () => clearTimeout(timer);
  }, [watching, moved, wait]);
  return watching && stalledAt === moved;
}

function useShownProgress(message: ChatMessage, stalled: boolean): number {
  const [shown, setShown] = useState(() => clampProgress(message.progress ?? 0));
  const sample = useRef({
    messageId: message.message_id,
    progress: clampProgress(message.progress ?? 0),
    // eslint-disable-next-line react-hooks/purity -- the first sample's time; later draws ignore it
    sampledAt: performance.now(),
    speed: message.speed ?? 0,
    status: message.status,
  });
  // A new report starts from the progress shown last, without running again as it moves.
  const shownRef = useLatest(shown);
  const first = useRef(true);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const target = message.status === 'completed' ? 100 : clampProgress(message.progress);
    const previous = sample.current;
    const restart =
      previous.messageId !== message.message_id ||
      (message.status === 'pending' && (previous.status === 'failed' || previous.status === 'canceled'));
    const next = restart ? target : Math.max(shownRef.current, target);
    sample.current = {
      messageId: message.message_id,
      progress: next,
      sampledAt: performance.now(),
      speed: message.speed ?? 0,
      status: message.status,
    };
    setShown(next);
  }, [message.message_id, message.progress, message.speed, message.status, shownRef]);

  const running =
    !stalled && message.file_type !== 'text' && message.status === 'transferring' && (message.speed ?? 0) > 0 && message.file_size > 0;
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => {
      const s = sample.current;
      if (s.messageId !== message.message_id || s.speed <= 0) return;
      const reported = clampProgress(message.progress);
      setShown((value) => extrapolatedProgress(value, s, performance.now(), message.file_size, reported));
    }, 100);
    return () => clearInterval(timer);
  }, [running, message.message_id, message.progress, message.speed, message.status, message.file_size]);

  return message.status === 'completed' ? 100 : shown;
}

interface Props {
  message: ChatMessage;
  isOwn: boolean;
  onAction?: (action: TransferAction) => void;
}

export function MessageCard({ message, isOwn, onAction }: Props) {
  const language = useLanguage();
  const isText = message.file_type === 'text';
  const failure = message.error
    ? transferErrorText(message.error, isOwn ? pickText(language, '发送失败', 'Send failed') : pickText(language, '接收失败', 'Receive failed'), language)
    : null;
  return (
    <div className="flex flex-col gap-1">
      {isText ? <TextBubble message={message} isOwn={isOwn} /> : <FileCard message={message} isOwn={isOwn} onAction={onAction} />}
      {failure && <p className="rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-xs text-red-700 break-words">{failure}</p>}
    </div>
  );
}

function KindTile({ kind, isOwn }: { kind: string; isOwn: boolean }) {
  return (
    <div className={`flex h-9 w-9 flex-none items-center justify-center rounded-lg ${isOwn ? 'bg-blue-100 text-blue-700' : 'bg-emerald-100 text-emerald-700'}`}>
      <FileKindIcon kind={kind} className="h-4.5 w-4.5" />
    </div>
  );
}

export function CopyTextButton({ text }: { text: string }) {
  const language = useLanguage();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(timer);
  }, [copied]);
  const label = pickText(language, '复制文字', 'Copy text');
  return (
    <button
      type="button"
      aria-label={label}
      data-tip={label}
      onClick={async () => setCopied(await copyText(text))}
      className="hover-reveal flex h-7 w-7 flex-none items-center justify-center rounded-md text-slate-500 hover:bg-slate-100"
    >
      {copied ? <Check className="h-4 w-4 text-emerald-600" aria-hidden="true" /> : <Clipboard className="h-4 w-4" aria-hidden="true" />}
    </button>
  );
}

function TextBubble({ message, isOwn }: { message: ChatMessage; isOwn: boolean }) {
  return (
    <div className="text-message-surface group flex items-start gap-3 rounded-2xl border border-slate-200 bg-white px-3 py-2.5 shadow-sm">
      <KindTile kind="text" isOwn={isOwn} />
      <p className="min-w-0 flex-1 select-text whitespace-pre-wrap break-words text-sm leading-6 text-slate-800 [overflow-wrap:anywhere]">
        {message.file_name}
      </p>
      <CopyTextButton text={message.file_name} />
    </div>
  );
}

// A press on a card action is taken once: the action that takes its place under the pointer
// (Pause after Retry, Resume after Pause) ignores presses for this long, so one double click
// never does two things.
export const replacedActionGuardMs = 400;

function usePressOnce(onAction: ((action: TransferAction) => void) | undefined) {
  // The last press: its action, its place counted from the right end of the row, and when.
  const lastPress = useRef<{ action: TransferAction; slot: number; at: number } | null>(null);
  return useCallback(
    (action: TransferAction, slot: number) => {
      const now = performance.now();
      const last = lastPress.current;
      if (last && last.slot === slot && last.action !== action && now - last.at < replacedActionGuardMs) return;
      lastPress.current = { action, slot, at: now };
      onAction?.(action);
    },
    [onAction],
  );
}

function FileCard({ message, isOwn, onAction }: Props) {
  const language = useLanguage();
  const stalled = useStalled(message);
  const progress = useShownProgress(message, stalled);
  const speed = stalled ? 0 : (message.speed ?? 0);
  const press = usePressOnce(onAction);
  const direction = message.direction;
  const noProgress = progress <= 0 && !(speed > 0);
  const preparing = direction === 'send' && message.status === 'pending' && noProgress;
  const waitingToReceive = direction === 'receive' && message.status === 'pending' && noProgress;
  const active = ['pending', 'transferring', 'paused'].includes(message.status);
  const showActions = Boolean(onAction) && ['pending', 'transferring', 'paused', 'failed'].includes(message.status);
  const tone = toneOf(message.status);
  const size = message.file_size > 0 ? formatBytes(message.file_size) : '--';
  const transferred = message.file_size > 0 ? formatBytes(Math.round((message.file_size * progress) / 100)) : '--';

  // A paused transfer without a speed reads "Transferring" here too: its pill is what says Paused.
  let activity: string;
  if (speed > 0) activity = formatSpeed(speed);
  else if (preparing) activity = pickText(language, '准备文件', 'Preparing file');
  else if (waitingToReceive) activity = pickText(language, '等待接收', 'Waiting to receive');
  else if (message.status === 'pending') activity = pickText(language, '等待传输', 'Waiting to transfer');
  else activity = pickText(language, '传输中', 'Transferring');

  const actions: Array<{ action: TransferAction; label: string; icon: React.ReactNode }> = [];
  const cancel = { action: 'cancel' as const, label: pickText(language, '取消', 'Cancel'), icon: <X className="h-4 w-4" aria-hidden="true" /> };
  // A failed transfer is retried, or canceled, which also discards what the receiver kept of it.
  if (message.status === 'failed') actions.push({ action: 'retry', label: pickText(language, '重试', 'Retry'), icon: <RotateCcw className="h-4 w-4" aria-hidden="true" /> }, cancel);
  else if (message.status === 'paused') actions.push({ action: 'resume', label: pickText(language, '继续', 'Resume'), icon: <Play className="h-4 w-4" aria-hidden="true" /> }, cancel);
  else if (preparing) actions.push(cancel);
  else actions.push({ action: 'pause', label: pickText(language, '暂停', 'Pause'), icon: <Pause className="h-4 w-4" aria-hidden="true" /> }, cancel);

  const bar = message.status === 'transferring' ? 'bg-blue-500' : message.status === 'paused' ? 'bg-amber-500' : 'bg-slate-400';

  return (
    <div
      className={`interactive-surface group relative rounded-2xl border bg-white px-3 py-3 shadow-sm ${preparing ? 'transfer-prepare-in border-blue-200 bg-blue-50' : tone.border}`}
    >
      {/* A narrow card never breaks a word of the name while the row has room: the name is at
          least as wide as its longest word (capped by the row beside the kind tile), and the pill and buttons move
          under it before it is squeezed. Longer names wrap, then clamp at two lines. */}
      <div className="flex flex-wrap items-start gap-x-3 gap-y-2">
        <KindTile kind={message.file_type} isOwn={isOwn} />
        <div className="max-w-[calc(100%-3rem)] flex-1 basis-0">
          <p className="line-clamp-2 break-words text-sm font-medium text-slate-900">{message.file_name}</p>
          {preparing && (
            <p className="mt-1 flex items-center gap-1 text-xs text-blue-700">
              <Loader2 className="h-3 w-3 animate-spin" aria-hidden="true" />
              {pickText(language, '正在准备文件', 'Preparing file')}
            </p>
          )}
        </div>
        <div className="ml-auto flex flex-none items-start gap-2">
        <StatusPill status={message.status} progress={progress} isPreparing={preparing} language={language} />
        {showActions && (
          <div className="flex flex-none items-center gap-0.5">
            {actions.map((a, index) => (
              <button
                key={a.action}
                type="button"
                data-tip={a.label}
                aria-label={a.label}
                onClick={() => press(a.action, actions.length - 1 - index)}
                className="hover-reveal flex h-7 w-7 items-center justify-center rounded-md text-slate-600 hover:bg-slate-100"
              >
                {a.icon}
              </button>
            ))}
          </div>
        )}
        </div>
      </div>
      {active ? (
        <div className="mt-2">
          <p className="text-xs text-slate-500">
            {transferred} / {size} · <span className={speed > 0 ? 'text-blue-700' : undefined}>{activity}</span>
          </p>
          <div className="mt-1.5 h-1 overflow-hidden rounded-full bg-slate-100">
            <div
              className={`h-full rounded-full ${bar} transition-[width] duration-300`}
              style={{ width: `${preparing ? 0 : progress}%` }}
            />
          </div>
        </div>
      ) : (
        <p className="mt-2 text-xs text-slate-500">{size}</p>
      )}
    </div>
  );
}

export function StatusPill({ status, progress, isPreparing, language }: { status: string; progress: number; isPreparing: boolean; language: Language }) {
  if (isPreparing) {
    return (
      <span className="flex flex-none items-center gap-1 rounded-full bg-blue-50 px-2 py-0.5 text-xs font-medium text-blue-700">
        <Loader2 className="h-3 w-3 animate-spin" aria-hidden="true" />
        {pickText(language, '准备', 'Preparing')}
      </span>
    );
  }
  if (status === 'transferring') {
    return (
      <span className="flex flex-none items-center gap-1 rounded-full bg-blue-50 px-2 py-0.5 text-xs font-medium text-blue-700">
        <Loader2 className="h-3 w-3 animate-spin" aria-hidden="true" />
        {Math.round(progress)}%
      </span>
    );
  }
  return (
    <span className={`flex flex-none items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium ${toneOf(status).pill}`}>
      <StatusIcon status={status} className="h-3 w-3" />
      {statusLabel(status, language)}
    </span>
  );
}
