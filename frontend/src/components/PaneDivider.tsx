// The line between the sidebar and the pane. Dragging it (or the arrow keys on it) sets the
// sidebar width within its bounds. During a drag only the layout's width variable moves, once a
// frame; the width is stored when the pointer lets go. The window keeps its size: the next
// layout change uses the new width.
import { useEffect, useRef } from 'react';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';
import { compactWidth, widestSidebar } from '../lib/windowLayout';

export const keyStep = 10;

export const clampSidebarWidth = (value: number) => Math.min(widestSidebar, Math.max(compactWidth, Math.round(value)));

interface Props {
  width: number;
  onWidthChange(width: number): void;
}

const layoutOf = (element: HTMLElement | null) => element?.closest<HTMLElement>('.desktop-layout') ?? null;
const setVariable = (layout: HTMLElement | null, width: number) =>
  layout?.style.setProperty('--desktop-sidebar-width', `${width}px`);

export function PaneDivider({ width, onWidthChange }: Props) {
  const language = useLanguage();
  const self = useRef<HTMLDivElement>(null);
  const stopDrag = useRef<(() => void) | null>(null);
  useEffect(() => () => stopDrag.current?.(), []);

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    stopDrag.current?.();
    const layout = layoutOf(self.current);
    const startX = event.clientX;
    const startWidth = width;
    let next = startWidth;
    let frame = 0;
    layout?.setAttribute('data-sidebar-resizing', 'true');
    const onMove = (move: PointerEvent) => {
      next = clampSidebarWidth(startWidth + (move.clientX - startX));
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setVariable(layout, next);
      });
    };
    const stop = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onEnd);
      window.removeEventListener('pointercancel', onEnd);
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      layout?.removeAttribute('data-sidebar-resizing');
      stopDrag.current = null;
    };
    const onEnd = () => {
      stop();
      setVariable(layout, next);
      onWidthChange(next);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onEnd);
    window.addEventListener('pointercancel', onEnd);
    stopDrag.current = stop;
  };

  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    const moves: Record<string, number> = {
      ArrowLeft: width - keyStep,
      ArrowRight: width + keyStep,
      Home: compactWidth,
      End: widestSidebar,
    };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = clampSidebarWidth(moves[event.key]);
    setVariable(layoutOf(self.current), next);
    if (next !== width) onWidthChange(next);
  };

  const label = pickText(language, '调整侧边栏宽度', 'Resize sidebar');
  return (
    <div
      ref={self}
      className="desktop-pane-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      data-tip={label}
      aria-valuenow={width}
      aria-valuemin={compactWidth}
      aria-valuemax={widestSidebar}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
    />
  );
}
