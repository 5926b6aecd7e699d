// Scrolling of a conversation: the list follows the newest message while the reader is at the
// bottom and holds still while they read older ones, draws only the newest N messages and pages
// older ones in as the reader nears the top, and hands its place to the root so that a device
// opened again shows the same place. Newly arrived rows get a short entrance; the first list
// after loading fades in as a whole instead.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ChatMessage } from '../lib/types';
import {
  arrivedIds, bottomGuardMs, countAfterArrivals, countAfterEarlier, drawnMessages, initialVisibleCount,
  narrowStickDistance, nearTop, restoreGuardMs, stickDistance, type ScrollState,
} from '../lib/conversationWindow';
import { useLatest } from './useLatest';

interface Options {
  deviceId: string;
  shown: ChatMessage[];
  orderedCount: number;
  stored: ScrollState | undefined;
  onReport?: (deviceId: string, state: ScrollState) => void;
  narrow(): boolean;
}

const now = () => performance.now();

export function useConversationScroll({ deviceId, shown, orderedCount, stored, onReport, narrow }: Options) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const stick = useRef(stored?.stickToBottom !== false);
  // Scroll events caused by the view's own scrolling are not the reader's.
  const guardUntil = useRef(0);
  const pendingEarlier = useRef<{ height: number } | null>(null);
  const lastRestored = useRef<string | null>(null);
  // Scroll events and size changes read the newest stored place, report and layout test.
  const storedRef = useLatest(stored);
  const reportRef = useLatest(onReport);
  const narrowRef = useLatest(narrow);

  // The window is adjusted while rendering, so rows being read are never dropped for a frame. It
  // follows the reader's stick-to-bottom mark, which scroll events keep in a ref: as state it
  // would redraw the conversation on every scroll event.
  /* eslint-disable react-hooks/refs -- the drawn window is compared with the last draw's and the reader's mark here */
  const [count, setCount] = useState(() => initialVisibleCount(stored));
  const seen = useRef({ deviceId, orderedCount });
  let visibleCount = count;
  if (seen.current.deviceId !== deviceId) {
    visibleCount = initialVisibleCount(stored);
  } else {
    visibleCount = countAfterArrivals(count, seen.current.orderedCount, orderedCount, stick.current);
  }
  seen.current = { deviceId, orderedCount };
  if (visibleCount !== count) setCount(visibleCount);
  /* eslint-enable react-hooks/refs */
  const countRef = useLatest(visibleCount);
  const shownRef = useLatest(shown);

  const report = useCallback((state: ScrollState) => reportRef.current?.(deviceId, state), [reportRef, deviceId]);

  const scrollToBottom = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    guardUntil.current = now() + bottomGuardMs;
    element.scrollTop = element.scrollHeight;
  }, []);

  const restore = useCallback((top: number) => {
    const element = scroller.current;
    if (!element) return;
    const target = Math.min(Math.max(0, top), Math.max(0, element.scrollHeight - element.clientHeight));
    // The stored place is usually where the reader already is; that is no scroll to hide.
    if (Math.abs(element.scrollTop - target) < 1) return;
    guardUntil.current = now() + restoreGuardMs;
    element.scrollTop = target;
  }, []);

  // Follows the bottom only while the reader is there and their stored place does not say otherwise.
  const followBottom = useCallback(() => {
    if (stick.current && storedRef.current?.stickToBottom !== false) scrollToBottom();
  }, [scrollToBottom, storedRef]);

  // The user's own send or drop: back to the newest message, and that is the place kept.
  const stickNow = useCallback(() => {
    stick.current = true;
    scrollToBottom();
    const element = scroller.current;
    if (element) report({ top: element.scrollTop, stickToBottom: true, visibleCount: countRef.current });
  }, [scrollToBottom, report, countRef]);

  const loadEarlier = useCallback(() => {
    const element = scroller.current;
    if (!element || pendingEarlier.current || countRef.current >= shownRef.current.length) return;
    stick.current = false;
    pendingEarlier.current = { height: element.scrollHeight };
    setCount(countAfterEarlier(countRef.current, shownRef.current.length));
  }, [countRef, shownRef]);

  // The added rows are laid out but not yet painted: move down by what they added.
  useLayoutEffect(() => {
    const pending = pendingEarlier.current;
    const element = scroller.current;
    if (!pending || !element) return;
    pendingEarlier.current = null;
    guardUntil.current = now() + restoreGuardMs;
    element.scrollTop += Math.max(0, element.scrollHeight - pending.height);
    report({ top: element.scrollTop, stickToBottom: false, visibleCount: count });
  }, [count, report]);

  const lastDevice = useRef<string | null>(null);
  const lastCount = useRef(orderedCount);
  const newestId = shown.length > 0 ? shown[shown.length - 1].message_id : undefined;
  // The place is set when the device, its newest message or its count changes, never when only
  // the stored place does: that is this view's own report of the reader's scrolling, handed back
  // at whatever redraw comes next. Acting on it would pull a reader who stopped near the bottom
  // back to it at a moment unrelated to anything they did or to any change of the list.
  useLayoutEffect(() => {
    const storedTop = storedRef.current?.top;
    const storedStick = storedRef.current?.stickToBottom;
    const deviceChanged = lastDevice.current !== deviceId;
    const countChanged = lastCount.current !== orderedCount;
    lastDevice.current = deviceId;
    lastCount.current = orderedCount;
    if (deviceChanged) {
      stick.current = storedStick !== false;
      lastRestored.current = null;
      pendingEarlier.current = null;
    } else if (countChanged && (orderedCount === 0 || narrowRef.current())) {
      // An emptied list (a cleared conversation) follows the newest message again.
      stick.current = true;
    }
    if (storedTop !== undefined && storedStick !== true) {
      const key = `${deviceId}|${orderedCount}|${Math.round(storedTop)}`;
      if (lastRestored.current !== key) {
        lastRestored.current = key;
        restore(storedTop);
      }
      stick.current = false;
      return;
    }
    if (stick.current) scrollToBottom();
  }, [deviceId, newestId, orderedCount, storedRef, narrowRef, restore, scrollToBottom]);

  // The reader's scrolling.
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const onScroll = () => {
      if (now() < guardUntil.current) return;
      if (element.scrollTop <= nearTop && countRef.current < shownRef.current.length) loadEarlier();
      const distance = element.scrollHeight - element.scrollTop - element.clientHeight;
      stick.current = distance < (narrowRef.current() ? narrowStickDistance : stickDistance);
      report({ top: element.scrollTop, stickToBottom: stick.current, visibleCount: countRef.current });
    };
    element.addEventListener('scroll', onScroll, { passive: true });
    return () => element.removeEventListener('scroll', onScroll);
  }, [loadEarlier, report, countRef, shownRef, narrowRef]);

  // Size changes of the area, the list or the composer keep the newest message in view, once a frame.
  const observe = useCallback(
    (...elements: Array<Element | null>) => {
      let frame = 0;
      const observer = new ResizeObserver(() => {
        if (frame) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          followBottom();
        });
      });
      for (const element of elements) if (element) observer.observe(element);
      return () => {
        if (frame) cancelAnimationFrame(frame);
        observer.disconnect();
      };
    },
    [followBottom],
  );

  return {
    scroller,
    drawn: drawnMessages(shown, visibleCount),
    hasEarlier: visibleCount < shown.length,
    loadEarlier,
    followBottom,
    stickNow,
    observe,
  };
}

export const revealMs = 220;
export const entranceMs = 180;
const none: ReadonlySet<string> = new Set();

// Rows that arrived since the last change play the entrance; the first list after loading plays
// the reveal instead of an entrance for every row.
export function useArrivalMotion(deviceId: string, shown: ChatMessage[], loading: boolean) {
  const [arrived, setArrived] = useState<ReadonlySet<string>>(none);
  const [revealing, setRevealing] = useState(false);
  const known = useRef<Set<string> | null>(null);
  const wasLoading = useRef(false);
  const lastDevice = useRef(deviceId);
  const arrivedTimer = useRef(0);
  const revealTimer = useRef(0);

  const knownList = useRef<readonly ChatMessage[]>([]);
  useLayoutEffect(() => {
    const previous = known.current;
    // A long conversation grows by a few rows at a time: only those are looked up.
    const sameDevice = lastDevice.current === deviceId && previous !== null;
    const { fresh, ids } = sameDevice
      ? arrivedIds(knownList.current, previous, shown)
      : { fresh: [] as string[], ids: new Set(shown.map((m) => m.message_id)) };
    known.current = ids;
    knownList.current = shown;
    if (lastDevice.current !== deviceId) {
      lastDevice.current = deviceId;
      clearTimeout(arrivedTimer.current);
      clearTimeout(revealTimer.current);
      wasLoading.current = loading;
      setArrived(none);
      setRevealing(false);
      return;
    }
    if (previous === null) {
      wasLoading.current = loading;
      return;
    }
    if (loading) {
      wasLoading.current = true;
      // eslint-disable-next-line react-hooks/set-state-in-effect -- which rows arrived is known only against the last committed list, before it is painted
      setArrived(none);
      return;
    }
    if (wasLoading.current) {
      wasLoading.current = false;
      setRevealing(true);
      clearTimeout(revealTimer.current);
      revealTimer.current = window.setTimeout(() => setRevealing(false), revealMs);
      return;
    }
    if (fresh.length === 0) return;
    clearTimeout(arrivedTimer.current);
    setArrived(new Set(fresh));
    arrivedTimer.current = window.setTimeout(() => setArrived(none), entranceMs);
  }, [deviceId, shown, loading]);

  useEffect(
    () => () => {
      clearTimeout(arrivedTimer.current);
      clearTimeout(revealTimer.current);
    },
    [],
  );

  return { arrived, revealing };
}
