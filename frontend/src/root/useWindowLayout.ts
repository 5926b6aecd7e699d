// The desktop window's two layouts: compact (the device list alone) and expanded (with the
// pane), switched with an animation whenever the pane shows or hides, never while the window is
// maximised or full screen. A newer layout change ends an older animation; a newer navigation
// cancels a collapse, which then expands the window again. The Android host lays out its own window.
import { useCallback, useEffect, useRef, useState } from 'react';
import { hostWindow } from '../host';
import {
  compactAnimation, compactTargetWidth, expandAnimation, expandedMinimum, expandedTargetWidth, minimumHeight,
} from '../lib/windowLayout';
import { nextFrame, pause } from '../lib/theme';
import { isMobileRuntime } from '../android/bridge';
import type { Selection } from './useSelection';
import { useStateRef } from './useStateRef';

interface Options {
  selection: Selection;
  // Whether a device's history has been loaded once: its pane shows at once.
  isLoaded(deviceId: string): boolean;
  showError(text: string | null): void;
}

const readFullScreen = async () => {
  try {
    return (await hostWindow.isMaximized()) || (await hostWindow.isFullscreen());
  } catch {
    return false;
  }
};

export function useWindowLayout({ selection, isLoaded, showError }: Options) {
  const { currentDevice, currentView, currentDeviceRef, currentViewRef, setCurrentDevice, setCurrentView } = selection;
  // The divider's drag changes only the width; the next layout change reads the newest one.
  const [width, widthRef, setWidth] = useStateRef(380);
  const [paneClosing, setPaneClosing] = useState(false);
  const [paneReady, setPaneReady] = useState(false);
  const [maximized, setMaximized] = useState(false);
  // Each layout change and each navigation takes the next value and stops once it has moved on.
  const layoutRequest = useRef(0);
  const navigationRequest = useRef(0);
  const savedWindowPosition = useRef<{ x: number; y: number } | null>(null);
  const collapsedByUser = useRef(false);
  const layoutRun = useRef(0);
  const firstLayout = useRef(true);

  const setWindowLayout = useCallback(
    async (layout: 'compact' | 'expanded', sidebarWidth: number = widthRef.current): Promise<boolean> => {
      const mine = ++layoutRequest.current;
      const isCurrent = () => layoutRequest.current === mine;
      const animator = { isCurrent, nextFrame, now: () => performance.now() };
      const compact = compactTargetWidth(sidebarWidth);
      try {
        const full = await readFullScreen();
        setMaximized(full);
        if (full) return layout === 'expanded' ? isCurrent() : false;
        if (layout === 'compact') {
          await hostWindow.setMinSize({ width: compact, height: minimumHeight });
          if (!isCurrent()) return false;
          const done = await compactAnimation(hostWindow, animator, compact, savedWindowPosition.current, devicePixelRatio);
          if (!done || !isCurrent()) return false;
          savedWindowPosition.current = null;
          return true;
        }
        if (!savedWindowPosition.current) {
          let position: { x: number; y: number } | null = null;
          try {
            position = await hostWindow.outerPosition();
          } catch {
            position = null;
          }
          if (!isCurrent()) return false;
          savedWindowPosition.current = position;
        }
        let monitor = null;
        try {
          monitor = await hostWindow.currentMonitor();
        } catch {
          monitor = null;
        }
        const target = expandedTargetWidth(sidebarWidth, monitor);
        await hostWindow.setResizable(true);
        if (!isCurrent()) return false;
        await hostWindow.setMinSize({ width: compact, height: minimumHeight });
        if (!isCurrent()) return false;
        if (!(await expandAnimation(hostWindow, animator, target, monitor, devicePixelRatio))) return false;
        if (!isCurrent()) return false;
        await hostWindow.setMinSize({ width: expandedMinimum, height: minimumHeight });
        return isCurrent();
      } catch (err) {
        console.error('Failed to resize desktop window:', err);
        return true;
      }
    },
    [widthRef],
  );

  const paneVisible = currentView === 'history' || currentView === 'settings' || Boolean(currentDevice) || maximized;

  // The layout follows the pane's visibility; the pane's content shows once the window is expanded.
  useEffect(() => {
    if (isMobileRuntime()) return;
    const run = ++layoutRun.current;
    if (!paneVisible) {
      // The pane's readiness changes with the same step that starts the window's animation.
      // eslint-disable-next-line react-hooks/set-state-in-effect
      setPaneReady(false);
      if (firstLayout.current) {
        // The window opens at the compact size already.
        firstLayout.current = false;
        return;
      }
      if (collapsedByUser.current) {
        collapsedByUser.current = false;
        return;
      }
      void setWindowLayout('compact');
      return;
    }
    firstLayout.current = false;
    const device = currentDeviceRef.current;
    setPaneReady(currentViewRef.current === 'devices' && Boolean(device && isLoaded(device.device_id)));
    void setWindowLayout('expanded').then((done) => {
      if (done && layoutRun.current === run) setPaneReady(true);
    });
  }, [paneVisible, setWindowLayout, currentDeviceRef, currentViewRef, isLoaded]);

  // The maximised or full-screen state, read at mount and on every resize.
  useEffect(() => {
    const onResize = () => {
      void Promise.all([hostWindow.isMaximized(), hostWindow.isFullscreen()])
        .then(([max, full]) => setMaximized(max || full))
        .catch(() => setMaximized(false));
    };
    window.addEventListener('resize', onResize);
    onResize();
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // Back to the device list and the compact window. A maximised window keeps its pane, which
  // then shows the empty state.
  const onCollapse = useCallback(async () => {
    const mine = ++navigationRequest.current;
    showError(null);
    const full = await readFullScreen();
    if (navigationRequest.current !== mine) return;
    setMaximized(full);
    if (full) {
      layoutRequest.current += 1;
      setCurrentDevice(null);
      setCurrentView('devices');
      setPaneClosing(false);
      return;
    }
    setPaneClosing(true);
    await nextFrame();
    const [compacted] = await Promise.all([setWindowLayout('compact'), pause(240)]);
    if (navigationRequest.current !== mine) {
      setPaneClosing(false);
      void setWindowLayout('expanded');
      return;
    }
    if (!compacted) {
      setPaneClosing(false);
      return;
    }
    collapsedByUser.current = true;
    setCurrentDevice(null);
    setCurrentView('devices');
    setPaneClosing(false);
  }, [showError, setWindowLayout, setCurrentDevice, setCurrentView]);

  // Any navigation cancels a collapse under way.
  const cancelCollapse = useCallback(() => {
    navigationRequest.current += 1;
    setPaneClosing(false);
  }, []);

  return { width, setWidth, paneVisible, paneReady, paneClosing, onCollapse, cancelCollapse };
}
