// The page's tooltips. An element with `data-tip` shows its text under (or above) it after the
// pointer rests on it. The browser's own tooltips stay where they were shown while the page
// changes under them (a button replaced by another, a row that opened a pane); these go as soon
// as their element changes its text, moves, leaves the page or is pressed, and never show over
// an open menu (an entry of the menu may still tell why it is disabled).
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { placeTooltip } from '../lib/tooltip';

export const tooltipDelayMs = 500;

interface Shown {
  text: string;
  anchor: DOMRect;
}

const anchorOf = (target: EventTarget | null) =>
  target instanceof Element ? target.closest<HTMLElement>('[data-tip]') : null;
// An open menu other than the one the element is in: the tip would cover it.
const menuOpenBesides = (element: HTMLElement) =>
  [...document.querySelectorAll('[role="menu"]')].some((menu) => !menu.contains(element));

export function TooltipLayer() {
  const id = useId();
  const [shown, setShown] = useState<Shown | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    // The element under the pointer, its text and place when the wait began, and the element
    // that was pressed: a pressed one shows nothing until the pointer has left it.
    let anchor: HTMLElement | null = null;
    let text = '';
    let rect: DOMRect | null = null;
    let pressed: HTMLElement | null = null;
    let timer = 0;
    let frame = 0;

    const hide = () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      anchor = null;
      rect = null;
      setShown(null);
    };
    // A card lifting by a pixel under the pointer has not moved; anything more has.
    const near = (a: number, b: number) => Math.abs(a - b) <= 2;
    const sameRect = (a: DOMRect, b: DOMRect) =>
      near(a.left, b.left) && near(a.top, b.top) && near(a.width, b.width) && near(a.height, b.height);
    // While waiting or shown, every frame: the element must still be there, unchanged and in its
    // place (a list that scrolls or grows moves it), and no menu open.
    const watch = () => {
      const current = anchor;
      if (!current || !rect) return;
      if (!current.isConnected || current.dataset.tip !== text || !sameRect(current.getBoundingClientRect(), rect) || menuOpenBesides(current)) {
        hide();
        return;
      }
      frame = requestAnimationFrame(watch);
    };
    const show = () => {
      const current = anchor;
      if (!current || !rect || menuOpenBesides(current)) return;
      setShown({ text, anchor: rect });
    };
    const begin = (element: HTMLElement) => {
      hide();
      if (element === pressed || !element.dataset.tip) return;
      anchor = element;
      text = element.dataset.tip;
      rect = element.getBoundingClientRect();
      timer = window.setTimeout(show, tooltipDelayMs);
      frame = requestAnimationFrame(watch);
    };

    const onOver = (event: PointerEvent) => {
      if (event.pointerType === 'touch') return;
      const element = anchorOf(event.target);
      if (pressed && element !== pressed) pressed = null;
      if (element === anchor) return;
      if (element) begin(element);
      else hide();
    };
    const onOut = (event: PointerEvent) => {
      const into = anchorOf(event.relatedTarget);
      if (into === anchor) return;
      if (!into) {
        pressed = null;
        hide();
      }
    };
    const onPress = (event: Event) => {
      pressed = anchorOf(event.target);
      hide();
    };
    const onLeavePage = () => {
      pressed = null;
      hide();
    };

    document.addEventListener('pointerover', onOver, true);
    document.addEventListener('pointerout', onOut, true);
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', hide, true);
    document.addEventListener('wheel', hide, { capture: true, passive: true });
    window.addEventListener('resize', hide);
    window.addEventListener('blur', onLeavePage);
    document.documentElement.addEventListener('pointerleave', onLeavePage);
    return () => {
      hide();
      document.removeEventListener('pointerover', onOver, true);
      document.removeEventListener('pointerout', onOut, true);
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('keydown', hide, true);
      document.removeEventListener('wheel', hide, true);
      window.removeEventListener('resize', hide);
      window.removeEventListener('blur', onLeavePage);
      document.documentElement.removeEventListener('pointerleave', onLeavePage);
    };
  }, []);

  // Placed once drawn, by its own size: under its element, above it when there is no room below,
  // inside the window at the sides. Until then it is drawn hidden.
  const [place, setPlace] = useState<{ of: Shown; left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const element = box.current;
    if (!shown || !element) return;
    const size = { width: element.offsetWidth, height: element.offsetHeight };
    const at = placeTooltip(shown.anchor, size, { width: window.innerWidth, height: window.innerHeight });
    setPlace({ of: shown, ...at });
  }, [shown]);

  if (!shown) return null;
  return createPortal(
    <div
      ref={box}
      id={id}
      role="tooltip"
      className="page-tooltip pointer-events-none fixed z-[900] max-w-[280px] rounded-md px-2 py-1 text-xs leading-5"
      style={place?.of === shown ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: 'hidden' }}
    >
      {shown.text}
    </div>,
    document.body,
  );
}
