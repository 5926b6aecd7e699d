// The one door between the page and the window shell.
//
// Page to host: window.webkit.messageHandlers.skiffdrop.postMessage({call, args}) answers a
// promise of {"ok":true,"value":V} or {"ok":false,"error":TEXT} (as that JSON's text from the
// window shell; see the tagged answers below); a refused call rejects with the text. Host to page: window.__skiffdropHost.emit(name, payloadText), payloads as JSON text,
// and window.__skiffdropHost.finishEdits() before the window quits (below).
import type { Monitor, Point, Size, WindowApi } from './lib/windowLayout';
import { AnswerView, wholeOf } from './lib/answerSteps';

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

interface MessageHandler {
  postMessage(message: { call: string; args: Record<string, unknown>; known?: string }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { skiffdrop?: MessageHandler } };
    __skiffdropHost?: { emit(name: string, payloadText: string): void; finishEdits(): Promise<void> };
  }
}

function handler(): MessageHandler {
  const found = window.webkit?.messageHandlers?.skiffdrop;
  if (!found) throw new Error('The window shell is not available');
  return found;
}

function readReply(raw: unknown): Reply {
  const reply = typeof raw === 'string' ? (JSON.parse(raw) as unknown) : raw;
  if (reply && typeof reply === 'object' && 'ok' in reply) return reply as Reply;
  throw new Error('The window shell gave an answer without "ok"');
}

// Polled answers that are long and usually change little (a conversation, every second). The
// page names the tag of the answer it holds, and the window shell answers what changed since:
// "same" (the held value is answered again, the very same value), the first `keep` entries of
// the held answer with some of them replaced and new ones after them, or the whole value. The
// whole answer is rebuilt here, so callers get the command's answer as always, sharing the
// entries that did not change with the answer before; a caller that reads the changed places
// only takes the answer as a view (`invokeAnswer`), which copies none of the rest. Callers treat
// these answers as read-only.
const taggedCalls = new Set(['get_chat_history']);
// Per command and arguments, the last answers read with their tags (calls of the same key may
// overlap, each naming the tag it saw), newest first.
type Held = { tag: string; value: readonly unknown[] | AnswerView<unknown> };
const heldAnswers = new Map<string, Held[]>();
const heldPerKey = 3;

interface AnswerChanges {
  tag?: unknown;
  same?: unknown;
  value?: unknown;
  base?: unknown;
  keep?: unknown;
  replace?: unknown;
  tail?: unknown;
}

// The answer that `changes` describe over the held answers of the key: the held one itself, the
// whole new value, or a view made from the held one.
function answerOf(held: readonly Held[], changes: AnswerChanges): readonly unknown[] | AnswerView<unknown> {
  if (changes.same === true) {
    const same = held.find((entry) => entry.tag === changes.tag);
    if (!same) throw new Error('The window shell answered "same" for an answer this page does not hold');
    return same.value;
  }
  if (Array.isArray(changes.value)) return changes.value;
  const base = held.find((entry) => entry.tag === changes.base);
  const { keep, replace, tail } = changes;
  if (!base || typeof keep !== 'number' || keep > base.value.length || !Array.isArray(replace) || !Array.isArray(tail)) {
    throw new Error('The window shell answered changes to an answer this page does not hold');
  }
  for (const entry of replace) {
    if (!Array.isArray(entry) || typeof entry[0] !== 'number' || entry[0] >= keep) {
      throw new Error('The window shell answered a change outside the answer it changes');
    }
  }
  return AnswerView.over(base.value, keep, replace as Array<[number, unknown]>, tail);
}

// The whole answer that `changes` describe over the held answers of the key.
export function rebuildAnswer(held: readonly Held[], changes: AnswerChanges): readonly unknown[] {
  return wholeOf(answerOf(held, changes));
}

type Answered = { ok: true; value: readonly unknown[] | AnswerView<unknown> } | { ok: false; error: unknown };

function readTagged(key: string, raw: unknown): Answered {
  const reply = readReply(raw) as Reply & { changes?: AnswerChanges };
  if (!reply.ok) return reply;
  const changes = reply.changes;
  if (!changes || typeof changes !== 'object' || typeof changes.tag !== 'string') {
    throw new Error('The window shell gave a tagged answer without its tag');
  }
  const held = heldAnswers.get(key) ?? [];
  let value: readonly unknown[] | AnswerView<unknown>;
  try {
    value = answerOf(held, changes);
  } catch (error) {
    heldAnswers.delete(key);
    throw error;
  }
  const tag = changes.tag;
  heldAnswers.set(key, [{ tag, value }, ...held.filter((e) => e.tag !== tag)].slice(0, heldPerKey));
  return { ok: true, value };
}

async function call(name: string, args: Record<string, unknown>): Promise<unknown> {
  let reply: Reply | Answered;
  if (taggedCalls.has(name)) {
    const key = `${name}\n${JSON.stringify(args)}`;
    const known = heldAnswers.get(key)?.[0]?.tag ?? '';
    reply = readTagged(key, await handler().postMessage({ call: name, args, known }));
  } else {
    reply = readReply(await handler().postMessage({ call: name, args }));
  }
  if (reply.ok) return reply.value;
  // Failures reach callers as the host's own text so that friendly messages can read it.
  throw typeof reply.error === 'string' ? reply.error : JSON.stringify(reply.error);
}

export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const value = await call(name, args);
  return (value instanceof AnswerView ? value.whole() : value) as T;
}

// A list answer as a view where the window shell answered it as changes (see above), else the list.
export async function invokeAnswer<T>(name: string, args: Record<string, unknown> = {}): Promise<readonly T[] | AnswerView<T>> {
  return (await call(name, args)) as readonly T[] | AnswerView<T>;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function emit(name: string, payloadText: string): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = payloadText === undefined || payloadText === '' ? null : JSON.parse(payloadText);
  } catch (error) {
    console.error(`Dropped an unreadable ${name} payload:`, error);
    return;
  }
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`Failed to handle ${name}:`, error);
    }
  }
}

// Edits that a view saves only when their field is left (a typed device name). The window asks
// for them before it quits and goes on once the promise settles: each finisher saves what it
// holds and resolves when the save has ended.
const editFinishers = new Set<() => Promise<unknown>>();

async function finishEdits(): Promise<void> {
  await Promise.allSettled([...editFinishers].map((finish) => finish()));
}

export function onFinishEdits(finish: () => Promise<unknown>): () => void {
  editFinishers.add(finish);
  return () => {
    editFinishers.delete(finish);
  };
}

// Defined at load, before any listener, so that an early event is never a script error.
if (typeof window !== 'undefined') {
  Object.defineProperty(window, '__skiffdropHost', {
    value: Object.freeze({ emit, finishEdits }),
    configurable: false,
    writable: false,
  });
}

export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke('host:dialog.open', { ...options });
}

export function saveDialog(options: { title?: string; defaultName?: string; filters?: OpenDialogOptions['filters'] }) {
  return invoke<string | null>('host:dialog.save', { ...options });
}

export function openUrl(url: string): Promise<void> {
  return invoke('host:shell.open', { url });
}

const windowCall = <T>(name: string, args: Record<string, unknown> = {}) => invoke<T>(`host:window.${name}`, args);

export const hostWindow: WindowApi = {
  isMaximized: () => windowCall<boolean>('is_maximized'),
  isFullscreen: () => windowCall<boolean>('is_fullscreen'),
  outerPosition: () => windowCall<Point>('outer_position'),
  innerSize: () => windowCall<Size>('inner_size'),
  outerSize: () => windowCall<Size>('outer_size'),
  scaleFactor: () => windowCall<number>('scale_factor'),
  currentMonitor: () => windowCall<Monitor | null>('current_monitor'),
  setSize: (size) => windowCall('set_size', { ...size }),
  setMinSize: (size) => windowCall('set_min_size', { ...size }),
  setPosition: (position) => windowCall('set_position', { ...position }),
  setResizable: (resizable) => windowCall('set_resizable', { resizable }),
};

// Files dragged from the desktop reach the page only as the shell's drag events: the web view
// itself is given no paths. Positions are physical pixels of the view.
export interface DragPosition {
  x: number;
  y: number;
}

export type FileDrag =
  | { kind: 'enter'; paths: unknown[]; position: DragPosition | null }
  | { kind: 'over'; position: DragPosition | null }
  | { kind: 'drop'; paths: unknown[]; position: DragPosition | null }
  | { kind: 'leave' };

function readDrag(kind: FileDrag['kind'], payload: unknown): FileDrag {
  if (kind === 'leave') return { kind };
  const record = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const at = record.position && typeof record.position === 'object' ? (record.position as Record<string, unknown>) : null;
  const position = at && typeof at.x === 'number' && typeof at.y === 'number' ? { x: at.x, y: at.y } : null;
  if (kind === 'over') return { kind, position };
  return { kind, paths: Array.isArray(record.paths) ? record.paths : [], position };
}

export function listenFileDrags(handler: (drag: FileDrag) => void): () => void {
  const kinds: Array<FileDrag['kind']> = ['enter', 'over', 'drop', 'leave'];
  const stops = kinds.map((kind) => listen(`drag-${kind}`, (payload) => handler(readDrag(kind, payload))));
  return () => stops.forEach((stop) => stop());
}
