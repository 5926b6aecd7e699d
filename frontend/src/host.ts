// The one door between the page and the window shell.
//
// Page to host: window.webkit.messageHandlers.skiffdrop.postMessage({call, args}) answers a
// promise of {"ok":true,"value":V} or {"ok":false,"error":TEXT} (as that JSON's text from the
// window shell; see the tagged answers below); a refused call rejects with the text. Host to page: window.__skiffdropHost.emit(name, payloadText), payloads as JSON text.
import type { Monitor, Point, Size, WindowApi } from './lib/windowLayout';

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

interface MessageHandler {
  postMessage(message: { call: string; args: Record<string, unknown>; known?: string }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { skiffdrop?: MessageHandler } };
    __skiffdropHost?: { emit(name: string, payloadText: string): void };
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

// Polled answers that are long and usually the same as the last one (a conversation, every
// second). The window shell tags such an answer with a digest of its text; the next call of the
// same command and arguments names that tag, and while the answer is unchanged the shell only says
// "same" and the value read before is answered again, the very same value. Callers treat these
// answers as read-only.
const taggedCalls = new Set(['get_chat_history']);
// Per command and arguments, the last two answers read with their tags (calls of the same key
// may overlap, each naming the tag it saw), newest first.
const heldAnswers = new Map<string, Array<{ tag: string; value: unknown }>>();

type TaggedReply = Reply & { same?: boolean; tag?: unknown };

function readTagged(key: string, known: string | undefined, raw: unknown): Reply {
  const reply = readReply(raw) as TaggedReply;
  const held = heldAnswers.get(key) ?? [];
  if (!reply.ok) return reply;
  if (reply.same === true) {
    const same = held.find((entry) => entry.tag === known);
    if (same) return { ok: true, value: same.value };
    heldAnswers.delete(key);
    throw new Error('The window shell answered "same" for an answer this page does not hold');
  }
  if (typeof reply.tag === 'string' && reply.tag) {
    heldAnswers.set(key, [{ tag: reply.tag, value: reply.value }, ...held.filter((e) => e.tag !== reply.tag)].slice(0, 2));
  }
  return reply;
}

export async function invoke<T>(call: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply: Reply;
  if (taggedCalls.has(call)) {
    const key = `${call}\n${JSON.stringify(args)}`;
    const known = heldAnswers.get(key)?.[0]?.tag;
    const raw = await handler().postMessage(known ? { call, args, known } : { call, args });
    reply = readTagged(key, known, raw);
  } else {
    reply = readReply(await handler().postMessage({ call, args }));
  }
  if (reply.ok) return reply.value as T;
  // Failures reach callers as the host's own text so that friendly messages can read it.
  throw typeof reply.error === 'string' ? reply.error : JSON.stringify(reply.error);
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

// Defined at load, before any listener, so that an early event is never a script error.
if (typeof window !== 'undefined') {
  Object.defineProperty(window, '__skiffdropHost', {
    value: Object.freeze({ emit }),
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
