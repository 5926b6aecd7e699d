// The one handler of files dropped on the window: a drop on a device row goes to that device,
// any other drop to the open conversation, nothing else takes files. The row under a drag is
// reported so the sidebar can mark it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listenFileDrags } from '../host';
import type { Device, View } from '../lib/types';
import { findAtPosition, findDropDevice, judgeDrop, type DropRecord } from '../lib/drops';
import { useLatest } from './useLatest';

interface Options {
  devices(): Device[];
  selected(): Device | null;
  view(): View;
  // Shows that an offline device takes no files.
  refuseOffline(): void;
  // Opens the device's conversation (selection, view, unread reset) without loading its history.
  open(device: Device): void;
  send(device: Device, paths: string[]): Promise<boolean>;
}

const elementAt = (x: number, y: number) => document.elementFromPoint(x, y);

export function useFileDrops(options: Options) {
  const [dragTargetDeviceId, setDragTargetDeviceId] = useState<string | null>(null);
  const lastDrop = useRef<DropRecord | null>(null);
  // The drag events and a drop's send read the root's newest list, selection and callbacks.
  const latest = useLatest(options);

  const sendDroppedPaths = useCallback(async (device: Device, paths: readonly unknown[]): Promise<boolean> => {
    const verdict = judgeDrop(lastDrop.current, device.device_id, paths, performance.now());
    if (verdict.kind === 'empty') return false;
    if (verdict.kind === 'repeat') return true;
    lastDrop.current = verdict.record;
    const { refuseOffline, open, send } = latest.current;
    if (!device.is_online) {
      refuseOffline();
      return false;
    }
    open(device);
    return send(device, verdict.paths);
  }, [latest]);

  useEffect(
    () =>
      listenFileDrags((drag) => {
        const { devices, selected, view } = latest.current;
        const rowAt = (position: { x: number; y: number } | null) =>
          findDropDevice(position, window.devicePixelRatio || 1, elementAt, devices());
        switch (drag.kind) {
          case 'enter':
          case 'over':
            setDragTargetDeviceId(rowAt(drag.position)?.device_id ?? null);
            return;
          case 'leave':
            setDragTargetDeviceId(null);
            return;
          case 'drop': {
            setDragTargetDeviceId(null);
            if (drag.paths.length === 0) return;
            const target = rowAt(drag.position) ?? (view() === 'devices' ? selected() : null);
            if (target) void sendDroppedPaths(target, drag.paths);
          }
        }
      }),
    [latest, sendDroppedPaths],
  );

  return { dragTargetDeviceId, sendDroppedPaths };
}

// The conversation's veil follows the same drag events: it shows while the drag is over the
// view. A drop on the view is sent by the handler above; the view only gets ready for it.
export function useDropVeil(view: { readonly current: HTMLElement | null }, onDropHere: () => void): boolean {
  const [over, setOver] = useState(false);
  // A drop calls the view's newest handler.
  const dropped = useLatest(onDropHere);
  useEffect(
    () =>
      listenFileDrags((drag) => {
        const here = (position: { x: number; y: number } | null) =>
          findAtPosition(position, window.devicePixelRatio || 1, elementAt, (element) => {
            const node = element as unknown as Node;
            return view.current && view.current.contains(node) ? true : null;
            // Only the page point: over a row at a high pixel ratio, the undivided position may lie in the view.
          }, false) === true;
        if (drag.kind === 'leave') setOver(false);
        else if (drag.kind === 'drop') {
          setOver(false);
          if (drag.paths.length > 0 && here(drag.position)) dropped.current();
        } else setOver(here(drag.position));
      }),
    [view, dropped],
  );
  return over;
}
