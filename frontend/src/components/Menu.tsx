import { useEffect, useRef, type CSSProperties, type ReactNode, type RefObject } from 'react';
import { useLatest } from './useLatest';

interface MenuProps {
  label: string;
  onClose(returnFocus: boolean): void;
  // The button that opened the menu: presses on it are its own toggle, not an outside press.
  opener?: RefObject<HTMLElement | null>;
  className?: string;
  style?: CSSProperties;
  // Lets the owner measure the drawn menu.
  boxRef?: RefObject<HTMLDivElement | null>;
  children: ReactNode;
}

// A popup menu: the first entry takes the focus, arrow keys move between entries, Escape closes
// it and gives the focus back to its opener, a pointer press outside it closes it.
export function Menu({ label, onClose, opener, className = '', style, boxRef, children }: MenuProps) {
  const ownBox = useRef<HTMLDivElement>(null);
  const box = boxRef ?? ownBox;
  // A press outside and Escape call the owner's newest handler.
  const close = useLatest(onClose);

  useEffect(() => {
    box.current?.querySelector<HTMLElement>('[role="menuitem"]:not([disabled])')?.focus({ preventScroll: true });
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (box.current?.contains(target) || opener?.current?.contains(target)) return;
      close.current(false);
    };
    document.addEventListener('pointerdown', onPointer, true);
    return () => document.removeEventListener('pointerdown', onPointer, true);
  }, [box, opener, close]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next = -1;
    if (event.key === 'ArrowDown') next = (at + 1) % items.length;
    else if (event.key === 'ArrowUp') next = (at - 1 + items.length) % items.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = items.length - 1;
    else if (event.key === 'Escape' || event.key === 'Tab') {
      if (event.key === 'Escape') event.preventDefault();
      close.current(true);
      return;
    } else return;
    event.preventDefault();
    items[next]?.focus();
  };

  return (
    <div
      ref={box}
      role="menu"
      aria-label={label}
      onKeyDown={onKeyDown}
      style={style}
      className={`z-50 rounded-xl border border-slate-200 bg-white p-1 shadow-lg ${className}`}
    >
      {children}
    </div>
  );
}

export function MenuItem({
  onSelect, children, danger = false, disabled = false, title,
}: { onSelect(): void; children: ReactNode; danger?: boolean; disabled?: boolean; title?: string }) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      data-tip={title}
      onClick={onSelect}
      className={`flex w-full items-center gap-2 whitespace-nowrap rounded-lg px-3 py-2 text-left text-sm focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-500 disabled:cursor-not-allowed disabled:opacity-50 ${
        danger ? 'text-red-600 hover:bg-red-50' : 'text-slate-700 hover:bg-slate-100'
      }`}
    >
      {children}
    </button>
  );
}
