import { useLayoutEffect, useRef, type RefObject } from 'react';
import { File as FileIcon, Folder, Image, Loader2, Paperclip, Send } from 'lucide-react';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { clipboardPasteText, normalizeLineBreaks } from '../lib/compose';
import { Menu, MenuItem } from './Menu';
import { androidBridge } from '../android/bridge';
import { useLatest } from './useLatest';

export type PickKind = 'image' | 'file' | 'folder';

interface Props {
  deviceId: string;
  online: boolean;
  draft: string;
  sending: boolean;
  sendingText: boolean;
  onDraftChange(deviceId: string, text: string): void;
  onSendText(text: string): Promise<boolean>;
  onSelectFiles(kind: PickKind): void;
  // A send: the list follows the bottom again.
  onStickToBottom(): void;
  // The field changed height: the list keeps the bottom in view if it follows it.
  onResized(): void;
  // The attachment menu's state is the conversation's, which also closes it for a drop.
  menuOpen: boolean;
  onMenuOpenChange(open: boolean): void;
  barRef?: RefObject<HTMLDivElement | null>;
  fieldRef?: RefObject<HTMLTextAreaElement | null>;
  // Files the host is still preparing: the view is busy.
  preparing?: boolean;
  // Narrow at the moment of asking: the mobile layout or a window of at most 767 pixels.
  narrow?: () => boolean;
  onFocusChange?: (focused: boolean) => void;
}

const narrowWindow = () => window.innerWidth <= 767;

export function Composer(props: Props) {
  const { deviceId, online, draft, sending, sendingText, onDraftChange, onSendText, onSelectFiles, onStickToBottom } = props;
  const { menuOpen, onMenuOpenChange: setMenuOpen, fieldRef, barRef } = props;
  const language = useLanguage();
  const ownField = useRef<HTMLTextAreaElement>(null);
  const field = fieldRef ?? ownField;
  const attach = useRef<HTMLButtonElement>(null);
  const preparing = Boolean(props.preparing);
  const busy = sending || sendingText || preparing;
  // Files being sent or prepared keep the field closed; a text being sent does not.
  const filesBusy = sending || preparing;
  const narrowNow = props.narrow ?? narrowWindow;
  // The newest draft, read by a send that finishes after more typing.
  const draftRef = useLatest(draft);

  const grow = () => {
    const element = field.current;
    if (!element) return;
    const narrow = narrowNow();
    const min = narrow ? 44 : 40;
    const max = narrow ? 112 : 128;
    if (!element.value) {
      element.style.height = `${min}px`;
      element.style.overflowY = 'hidden';
      props.onResized();
      return;
    }
    element.style.height = `${min}px`;
    const content = element.scrollHeight;
    const tall = element.value.includes('\n') || content > min + 6;
    element.style.height = `${tall ? Math.min(max, Math.max(min, content)) : min}px`;
    element.style.overflowY = content > max ? 'auto' : 'hidden';
    props.onResized();
  };
  // The field is fitted to its text whenever the draft changes, with the newest field and callbacks.
  const fit = useLatest(grow);
  useLayoutEffect(() => fit.current(), [draft, fit]);

  const send = async () => {
    const text = normalizeLineBreaks(draftRef.current);
    if (!text.trim() || busy) return;
    onStickToBottom();
    const element = field.current;
    const hadFocus = document.activeElement === element;
    onDraftChange(deviceId, '');
    if (hadFocus)
      requestAnimationFrame(() => {
        element?.focus({ preventScroll: true });
        androidBridge()?.showKeyboard?.();
      });
    const ok = await onSendText(text);
    if (ok) {
      onStickToBottom();
      if (document.activeElement !== element) setTimeout(() => element?.focus({ preventScroll: true }), 0);
    } else if (!draftRef.current.trim()) {
      onDraftChange(deviceId, text);
    }
  };

  const onPaste = (event: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const text = clipboardPasteText(event.clipboardData);
    if (!text) return;
    event.preventDefault();
    const element = event.currentTarget;
    const value = element.value;
    const hasSelection = typeof element.selectionStart === 'number' && typeof element.selectionEnd === 'number';
    const start = hasSelection ? element.selectionStart : value.length;
    const end = hasSelection ? element.selectionEnd : value.length;
    const next = value.slice(0, start) + text + value.slice(end);
    onDraftChange(deviceId, next);
    requestAnimationFrame(() => {
      const caret = start + text.length;
      field.current?.setSelectionRange(caret, caret);
      grow();
    });
  };

  const placeholder = preparing
    ? pickText(language, '正在准备文件...', 'Preparing files...')
    : sendingText
      ? pickText(language, '正在发送...', 'Sending...')
      : pickText(language, '输入文字消息', 'Type a message');
  const sendLabel = preparing
    ? pickText(language, '准备中...', 'Preparing...')
    : busy
      ? pickText(language, '发送中...', 'Sending...')
      : pickText(language, '发送', 'Send');
  const attachLabel = pickText(language, '选择附件', 'Choose attachment');
  const pick = (kind: PickKind) => {
    setMenuOpen(false);
    onSelectFiles(kind);
  };

  return (
    <div ref={barRef} className="composer-bar flex-none border-t border-slate-200 bg-white px-4 py-3">
      <div className="mx-auto flex max-w-3xl items-end gap-2">
        <div className="relative flex-none">
          <button
            ref={attach}
            type="button"
            disabled={!online || busy}
            aria-label={attachLabel}
            data-tip={attachLabel}
            aria-haspopup="menu"
            aria-expanded={menuOpen && !busy}
            onClick={() => setMenuOpen(!menuOpen)}
            className="composer-button flex h-10 items-center gap-1.5 rounded-xl border border-slate-200 px-3 text-sm text-slate-700 hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-50"
          >
            <Paperclip className="h-4 w-4" aria-hidden="true" />
            <span className="composer-button-text">{pickText(language, '选择附件', 'Attach')}</span>
          </button>
          {menuOpen && !busy && (
            <Menu
              label={attachLabel}
              opener={attach}
              onClose={(back) => {
                setMenuOpen(false);
                if (back) attach.current?.focus();
              }}
              className="absolute bottom-12 left-0 w-40"
            >
              <MenuItem onSelect={() => pick('image')}>
                <Image className="h-4 w-4" aria-hidden="true" />
                {pickText(language, '图片', 'Images')}
              </MenuItem>
              <MenuItem onSelect={() => pick('file')}>
                <FileIcon className="h-4 w-4" aria-hidden="true" />
                {pickText(language, '文件', 'Files')}
              </MenuItem>
              <MenuItem onSelect={() => pick('folder')}>
                <Folder className="h-4 w-4" aria-hidden="true" />
                {pickText(language, '文件夹', 'Folder')}
              </MenuItem>
            </Menu>
          )}
        </div>
        <textarea
          ref={field}
          rows={1}
          value={draft}
          disabled={filesBusy}
          placeholder={placeholder}
          aria-label={placeholder}
          autoComplete="off"
          enterKeyHint="send"
          onChange={(event) => onDraftChange(deviceId, event.target.value)}
          onPaste={onPaste}
          onFocus={() => props.onFocusChange?.(true)}
          onBlur={() => props.onFocusChange?.(false)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
          className="composer-field min-w-0 flex-1 resize-none rounded-xl border border-slate-200 bg-slate-50 px-3 py-2 text-sm leading-6 text-slate-900 placeholder:text-slate-500 focus:border-blue-500 focus:outline-none disabled:opacity-60"
          style={{ height: 40 }}
        />
        <button
          type="button"
          disabled={busy || !draft.trim()}
          aria-label={pickText(language, '发送文字', 'Send text')}
          onMouseDown={(event) => {
            if (narrowNow()) event.preventDefault();
          }}
          onClick={() => {
            if (narrowNow()) field.current?.focus({ preventScroll: true });
            void send();
          }}
          className="composer-button flex h-10 flex-none items-center gap-1.5 rounded-xl bg-blue-600 px-4 text-sm font-medium text-white hover:bg-blue-700 disabled:cursor-not-allowed disabled:bg-slate-300 disabled:text-slate-600"
        >
          {busy ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" /> : <Send className="h-4 w-4" aria-hidden="true" />}
          <span className="composer-button-text">{sendLabel}</span>
        </button>
      </div>
    </div>
  );
}
