// On-screen keyboard tracking of a narrow conversation: how much of the window the keyboard
// covers, measured from the visual viewport (or, where that shows nothing, from what the Android
// host reports), goes into style variables that lift the composer bar above it, and the list keeps
// the newest message in view while the keyboard moves or the composer has the focus.
import { useEffect, type RefObject } from 'react';
import { isMobileRuntime } from '../android/bridge';

export const keyboardInsetEvent = 'skiffdrop-android-keyboard-inset';
// A host report counts only if, this long after it, the viewport itself shows no keyboard.
export const hostInsetCheckMs = 96;
const viewportKeyboardSlack = 8;
const visibleFrom = 48;
const resizeShiftFrom = 8;
const followUpsMs = [32, 80, 160, 280];

export interface KeyboardMeasure {
  largestHeight: number;
  viewportHeight: number;
  viewportTop: number;
}

// Pixels the keyboard covers according to the viewport: never negative, rounded.
export function viewportKeyboardOffset({ largestHeight, viewportHeight, viewportTop }: KeyboardMeasure): number {
  return Math.max(0, Math.round(largestHeight - viewportHeight - viewportTop));
}

// The host's report stands in only where the viewport shows no keyboard.
export function keyboardOffset(fromViewport: number, hostInset: number | null): number {
  if (fromViewport > 0) return fromViewport;
  return hostInset !== null && hostInset > 0 ? Math.round(hostInset) : 0;
}

// The host's report: a number of pixels, or { inset, layout } where layout "resize" says that the
// web view itself shrinks for the keyboard.
export function readKeyboardInset(detail: unknown): { inset: number; resize: boolean | null } {
  if (typeof detail === 'number') return { inset: Number.isFinite(detail) ? detail : 0, resize: null };
  const source = detail && typeof detail === 'object' ? (detail as Record<string, unknown>) : {};
  const inset = typeof source.inset === 'number' && Number.isFinite(source.inset) ? source.inset : 0;
  const resize = source.layout === 'resize' ? true : source.layout === 'overlay' ? false : null;
  return { inset, resize };
}

interface Options {
  enabled: boolean;
  view: RefObject<HTMLElement | null>;
  bar: RefObject<HTMLElement | null>;
  field(): HTMLElement | null;
  // Sticks to the newest message and sets the list straight to its end.
  stickNow(): void;
}

export function useKeyboardTracking({ enabled, view, bar, field, stickNow }: Options) {
  useEffect(() => {
    const element = view.current;
    if (!enabled || !element) return;
    const viewport = () => window.visualViewport;
    const viewportHeight = () => viewport()?.height ?? window.innerHeight;
    let largest = viewportHeight();
    let previousOffset = 0;
    let lastWindowHeight = window.innerHeight;
    let orientationChanged = false;
    let resizeLayout = false;
    let hostInset: number | null = null;
    let hostTrusted = false;
    let hostTimer = 0;
    let frame = 0;
    let slideFrame = 0;
    const followUps: number[] = [];
    const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

    const cancelFollowUps = () => {
      followUps.splice(0).forEach((id, i) => (i === 0 ? cancelAnimationFrame(id) : clearTimeout(id)));
    };
    const measureBar = () => {
      const height = bar.current?.getBoundingClientRect().height ?? 0;
      element.style.setProperty('--mobile-input-height', `${Math.ceil(height)}px`);
    };

    const recompute = () => {
      frame = 0;
      const vv = viewport();
      const height = viewportHeight();
      largest = Math.max(largest, height);
      const fromViewport = viewportKeyboardOffset({ largestHeight: largest, viewportHeight: height, viewportTop: vv?.offsetTop ?? 0 });
      const offset = keyboardOffset(fromViewport, hostTrusted ? hostInset : null);
      element.style.setProperty('--mobile-keyboard-offset', `${resizeLayout ? 0 : offset}px`);
      measureBar();
      element.dataset.keyboardLayout = resizeLayout ? 'resize' : 'overlay';
      element.dataset.keyboardVisible = offset >= visibleFrom ? 'true' : 'false';
      const moving = offset > 0 || previousOffset > 0;
      element.dataset.keyboardMoving = moving ? 'true' : 'false';
      previousOffset = offset;

      // A resizing web view jumps the bar by the height change; it slides back from there.
      const windowHeight = window.innerHeight;
      const change = lastWindowHeight - windowHeight;
      lastWindowHeight = windowHeight;
      if (resizeLayout && !orientationChanged && Math.abs(change) >= resizeShiftFrom && !reducedMotion()) {
        element.style.setProperty('--mobile-input-resize-offset', `${change}px`);
        cancelAnimationFrame(slideFrame);
        slideFrame = requestAnimationFrame(() => element.style.setProperty('--mobile-input-resize-offset', '0px'));
      }
      orientationChanged = false;

      if (moving) {
        stickNow();
        return;
      }
      const focused = field();
      if (focused && document.activeElement === focused) {
        cancelFollowUps();
        followUps.push(requestAnimationFrame(stickNow));
        followUpsMs.forEach((ms) => followUps.push(window.setTimeout(stickNow, ms)));
      }
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(recompute);
    };
    const onOrientation = () => {
      orientationChanged = true;
      largest = 0;
      schedule();
    };
    const onHostInset = (event: Event) => {
      const { inset, resize } = readKeyboardInset((event as CustomEvent).detail);
      if (resize !== null) resizeLayout = resize;
      clearTimeout(hostTimer);
      if (inset <= 0) {
        hostInset = null;
        hostTrusted = false;
        schedule();
        return;
      }
      hostInset = inset;
      hostTrusted = false;
      hostTimer = window.setTimeout(() => {
        const vv = viewport();
        const shown = viewportKeyboardOffset({ largestHeight: largest, viewportHeight: viewportHeight(), viewportTop: vv?.offsetTop ?? 0 });
        hostTrusted = shown < viewportKeyboardSlack;
        schedule();
      }, hostInsetCheckMs);
    };

    const vv = viewport();
    // Only the Android host reports its keyboard; a narrow desktop window listens to no host.
    const hostReports = isMobileRuntime();
    window.addEventListener('resize', schedule);
    window.addEventListener('orientationchange', onOrientation);
    if (hostReports) window.addEventListener(keyboardInsetEvent, onHostInset);
    vv?.addEventListener('resize', schedule);
    vv?.addEventListener('scroll', schedule);
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measureBar) : null;
    if (bar.current) observer?.observe(bar.current);
    schedule();
    return () => {
      window.removeEventListener('resize', schedule);
      window.removeEventListener('orientationchange', onOrientation);
      if (hostReports) window.removeEventListener(keyboardInsetEvent, onHostInset);
      vv?.removeEventListener('resize', schedule);
      vv?.removeEventListener('scroll', schedule);
      observer?.disconnect();
      cancelAnimationFrame(frame);
      cancelAnimationFrame(slideFrame);
      clearTimeout(hostTimer);
      cancelFollowUps();
      for (const name of ['--mobile-keyboard-offset', '--mobile-input-height', '--mobile-input-resize-offset']) element.style.removeProperty(name);
      delete element.dataset.keyboardLayout;
      delete element.dataset.keyboardVisible;
      delete element.dataset.keyboardMoving;
    };
  }, [enabled, view, bar, field, stickNow]);
}
