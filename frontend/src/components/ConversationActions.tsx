// The conversation's own menus and per-message deletion: the More menu (alias, clearing), the
// delete button under a message and the menu of a message (copy, save as text, show in folder).
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Check, Copy, FileDown, FolderOpen, Loader2, MoreHorizontal, Pencil, Trash2, X } from 'lucide-react';
import type { ChatMessage, Device } from '../lib/types';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { invoke, saveDialog } from '../host';
import { copyText } from '../lib/clipboard';
import { suggestedDocumentName } from '../lib/compose';
import { indexOfMessage } from '../lib/messages';
import { Menu, MenuItem } from './Menu';

// ---- Alias editor and More menu ---------------------------------------------------------------

// `onSave` replaces the command of the desktop (which only logs a failure) where the caller shows
// failures itself; it answers whether the alias was saved.
export function AliasEditor({ device, initial, onDone, onSave }: { device: Device; initial: string; onDone(): void; onSave?: (alias: string) => Promise<boolean> }) {
  const language = useLanguage();
  const [text, setText] = useState(initial);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const trimmed = text.trim();
    if (trimmed && text !== (device.alias ?? '')) {
      setSaving(true);
      try {
        if (onSave) {
          if (!(await onSave(trimmed))) {
            setSaving(false);
            return;
          }
        } else await invoke('update_device_alias', { deviceId: device.device_id, alias: trimmed });
      } catch (err) {
        // The editor stays open with the typed text, so the user can try again or cancel.
        console.error('Failed to update device alias:', err);
        setSaving(false);
        return;
      }
    }
    onDone();
  };
  return (
    <div className="flex min-w-0 flex-1 items-center gap-2">
      <input
        autoFocus
        value={text}
        onChange={(event) => setText(event.target.value)}
        placeholder={pickText(language, '输入设备别名', 'Enter device alias')}
        aria-label={pickText(language, '输入设备别名', 'Enter device alias')}
        className="h-9 min-w-0 rounded-lg border border-slate-300 bg-white px-3 text-sm text-slate-900 focus:border-blue-500 focus:outline-none"
        style={{ width: 'min(360px, 42vw)' }}
      />
      <button
        type="button"
        disabled={saving}
        onClick={() => void save()}
        aria-label={pickText(language, '保存别名', 'Save alias')}
        data-tip={pickText(language, '保存别名', 'Save alias')}
        className="flex h-9 w-9 items-center justify-center rounded-lg bg-blue-600 text-white hover:bg-blue-700"
      >
        <Check className="h-4 w-4" aria-hidden="true" />
      </button>
      <button
        type="button"
        onClick={onDone}
        aria-label={pickText(language, '取消修改', 'Cancel edit')}
        data-tip={pickText(language, '取消修改', 'Cancel edit')}
        className="flex h-9 w-9 items-center justify-center rounded-lg text-slate-600 hover:bg-slate-100"
      >
        <X className="h-4 w-4" aria-hidden="true" />
      </button>
    </div>
  );
}

interface MoreProps {
  locked: boolean;
  onEditAlias(): void;
  onClearHistory?: () => void;
  // Changes whenever the editor's and confirmation's state must start over.
  resetKey: string;
}

export function MoreMenuButton({ locked, onEditAlias, onClearHistory, resetKey }: MoreProps) {
  const language = useLanguage();
  const button = useRef<HTMLButtonElement>(null);
  const [place, setPlace] = useState<{ top: number; right: number } | null>(null);
  const [confirming, setConfirming] = useState(false);
  // A confirmation holds for the conversation it was asked in.
  const [confirmedKey, setConfirmedKey] = useState(resetKey);
  if (confirmedKey !== resetKey) {
    setConfirmedKey(resetKey);
    setConfirming(false);
  }
  const close = (back = false) => {
    setPlace(null);
    setConfirming(false);
    if (back) button.current?.focus();
  };
  // The menu is drawn at the page's top level (see `MessageMenu`), at the button's place in the window.
  const toggle = () => {
    if (place) return close();
    const box = button.current!.getBoundingClientRect();
    setPlace({ top: Math.round(box.bottom + 8), right: Math.max(12, Math.round(window.innerWidth - box.right)) });
  };
  const label = pickText(language, '更多操作', 'More actions');
  const lockedHint = pickText(language, '传输中不能清空，请先取消或等待完成', 'Transfers in progress cannot be cleared. Cancel them or wait until they finish.');
  return (
    <>
      <button
        ref={button}
        type="button"
        onClick={toggle}
        aria-label={label}
        data-tip={label}
        aria-haspopup="menu"
        aria-expanded={Boolean(place)}
        className="flex h-9 w-9 flex-none items-center justify-center rounded-lg text-slate-600 hover:bg-slate-100"
      >
        <MoreHorizontal className="h-5 w-5" aria-hidden="true" />
      </button>
      {place && createPortal(
        <Menu label={label} opener={button} onClose={close} className="fixed w-[220px]" style={{ top: place.top, right: place.right }}>
          <MenuItem
            onSelect={() => {
              close();
              onEditAlias();
            }}
          >
            <Pencil className="h-4 w-4" aria-hidden="true" />
            {pickText(language, '修改别名', 'Edit alias')}
          </MenuItem>
          {onClearHistory && (
            <>
              <div className="my-1 border-t border-slate-200" role="separator" />
              {confirming ? (
                <div className="px-3 py-2 text-sm">
                  <p className="text-slate-600">{pickText(language, '只清空当前设备的聊天和传输记录。', 'Only clears chat and transfer records for this device.')}</p>
                  <div className="mt-2 flex justify-end gap-2">
                    <button type="button" role="menuitem" onClick={() => setConfirming(false)} className="rounded-lg px-3 py-1.5 text-slate-700 hover:bg-slate-100">
                      {pickText(language, '取消', 'Cancel')}
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      disabled={locked}
                      onClick={() => {
                        if (locked) return;
                        close();
                        onClearHistory();
                      }}
                      className="rounded-lg bg-red-600 px-3 py-1.5 text-white hover:bg-red-700 disabled:opacity-50"
                    >
                      {pickText(language, '确认清空', 'Clear')}
                    </button>
                  </div>
                </div>
              ) : (
                <span data-tip={locked ? lockedHint : undefined} className="block">
                  <MenuItem danger disabled={locked} onSelect={() => setConfirming(true)}>
                    <Trash2 className="h-4 w-4" aria-hidden="true" />
                    {pickText(language, '清空此设备记录', 'Clear this device')}
                  </MenuItem>
                </span>
              )}
            </>
          )}
        </Menu>,
        document.body,
      )}
    </>
  );
}

// ---- Deleting messages ------------------------------------------------------------------------

// A pressed message plays its exit for 140 ms and is then no longer drawn; a failed command
// brings it back at once. The App root removes it from the list on the back end's event.
export function useMessageDeletion(messages: readonly ChatMessage[]) {
  const [deleting, setDeleting] = useState<ReadonlySet<string>>(new Set());
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const without = (set: ReadonlySet<string>, id: string) => {
    const next = new Set(set);
    next.delete(id);
    return next;
  };

  useEffect(() => {
    // Each marked id is looked up, so a list without marks costs nothing however long it is.
    const present = { has: (id: string) => indexOfMessage(messages, id) >= 0 };
    const gone = (set: ReadonlySet<string>) => [...set].some((id) => !present.has(id));
    for (const [id, timer] of timers.current) {
      if (!present.has(id)) {
        clearTimeout(timer);
        timers.current.delete(id);
      }
    }
    // eslint-disable-next-line react-hooks/set-state-in-effect -- rows that left the list lose their marks; a set that lost nothing is kept, so nothing redraws
    setDeleting((set) => (gone(set) ? new Set([...set].filter((id) => present.has(id))) : set));
    setHidden((set) => (gone(set) ? new Set([...set].filter((id) => present.has(id))) : set));
  }, [messages]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const remove = async (message: ChatMessage) => {
    const id = message.message_id;
    if (deleting.has(id) || hidden.has(id)) return;
    setDeleting((set) => new Set(set).add(id));
    timers.current.set(
      id,
      setTimeout(() => {
        timers.current.delete(id);
        setDeleting((set) => without(set, id));
        setHidden((set) => new Set(set).add(id));
      }, 140),
    );
    try {
      await invoke('delete_message', { messageId: id });
    } catch (err) {
      console.error('Failed to delete message:', err);
      clearTimeout(timers.current.get(id));
      timers.current.delete(id);
      setDeleting((set) => without(set, id));
      setHidden((set) => without(set, id));
    }
  };
  return { deleting, hidden, remove };
}

export function MessageDeleteButton({ locked, deleting, onDelete }: { locked: boolean; deleting: boolean; onDelete(): void }) {
  const language = useLanguage();
  const [tooltip, label] = locked
    ? [
        pickText(language, '传输中不能删除，请先取消或等待完成', 'Messages in progress cannot be deleted. Cancel the transfer or wait until it finishes.'),
        pickText(language, '传输中不能删除', 'Cannot delete a transfer in progress'),
      ]
    : deleting
      ? [pickText(language, '正在删除消息', 'Deleting message'), pickText(language, '正在删除消息', 'Deleting message')]
      : [pickText(language, '删除消息', 'Delete message'), pickText(language, '删除消息', 'Delete message')];
  return (
    <button
      type="button"
      disabled={locked || deleting}
      onClick={onDelete}
      data-tip={tooltip}
      aria-label={label}
      className="hover-reveal flex h-10 w-10 items-center justify-center rounded-lg text-slate-500 hover:bg-slate-100 hover:text-red-600 disabled:cursor-not-allowed disabled:opacity-50 sm:h-7 sm:w-7"
    >
      {deleting ? <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" /> : <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />}
    </button>
  );
}

// ---- The menu of one message ------------------------------------------------------------------

export interface MessageMenuState {
  message: ChatMessage;
  x: number;
  y: number;
  opener: HTMLElement | null;
}

// The menu's counted size before it is drawn; once drawn, its measured size places it.
export const messageMenuWidth = 200;
export const messageMenuHeight = (kind: 'text' | 'file') => (kind === 'text' ? 88 : 48);

export function messageMenuPlace(
  kind: 'text' | 'file', x: number, y: number, width: number, height: number,
  menu: { width: number; height: number } = { width: messageMenuWidth, height: messageMenuHeight(kind) },
) {
  const left = x + 10 + menu.width <= width - 12 ? x + 10 : Math.max(12, x - 10 - menu.width);
  const top = Math.min(y, height - menu.height - 12);
  return { left, top };
}

interface MessageMenuProps {
  state: MessageMenuState;
  onClose(): void;
  onOpenFileLocation?: (message: ChatMessage) => void;
  onSaveFailed(err: unknown): void;
}

export function MessageMenu({ state, onClose, onOpenFileLocation, onSaveFailed }: MessageMenuProps) {
  const language = useLanguage();
  const { message } = state;
  const isText = message.file_type === 'text';
  const kind = isText ? 'text' : 'file';
  const box = useRef<HTMLDivElement>(null);
  // Longer entries (or a larger font) make the menu larger than counted: it is placed again by
  // its drawn size before it is painted, so it still ends inside the window.
  const [size, setSize] = useState({ width: messageMenuWidth, height: messageMenuHeight(kind) });
  // eslint-disable-next-line react-hooks/exhaustive-deps -- measured after every draw, as any entry may change its size; it only grows, so it settles
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const drawn = { width: Math.max(messageMenuWidth, Math.ceil(element.offsetWidth)), height: Math.ceil(element.offsetHeight) };
    if (drawn.width > size.width || drawn.height > size.height) setSize(drawn);
  });
  const { left, top } = messageMenuPlace(kind, state.x, state.y, window.innerWidth, window.innerHeight, size);
  const close = (back: boolean) => {
    onClose();
    if (back) state.opener?.focus();
  };
  const saveDocument = async () => {
    close(true);
    try {
      const path = await saveDialog({
        title: pickText(language, '保存为文本文档', 'Save as text document'),
        defaultName: suggestedDocumentName(message.timestamp),
        filters: [{ name: pickText(language, '文本文档', 'Text document'), extensions: ['txt'] }],
      });
      if (!path) return;
      await invoke('save_text_document', { filePath: path, text: message.file_name });
    } catch (err) {
      console.error('Failed to save text document:', err);
      onSaveFailed(err);
    }
  };
  // Drawn at the page's top level: a fixed place counts from the window only there, not inside
  // a pane that is still sliding in.
  return createPortal(
    <Menu label={pickText(language, '消息操作', 'Message actions')} onClose={close} boxRef={box} className="fixed w-max min-w-[200px]" style={{ left, top, zIndex: 1000 }}>
      {isText ? (
        <>
          <MenuItem
            onSelect={() => {
              void copyText(message.file_name).finally(() => close(true));
            }}
          >
            <Copy className="h-4 w-4" aria-hidden="true" />
            {pickText(language, '复制文字', 'Copy text')}
          </MenuItem>
          <MenuItem onSelect={() => void saveDocument()}>
            <FileDown className="h-4 w-4" aria-hidden="true" />
            {pickText(language, '保存为文本文档', 'Save as text document')}
          </MenuItem>
        </>
      ) : (
        <MenuItem
          onSelect={() => {
            onOpenFileLocation?.(message);
            close(true);
          }}
        >
          <FolderOpen className="h-4 w-4" aria-hidden="true" />
          {pickText(language, '打开文件所在位置', 'Show in folder')}
        </MenuItem>
      )}
    </Menu>,
    document.body,
  );
}
