// Files dragged onto the window: which device row lies under the pointer, and the guard that
// keeps one drop from being sent twice (the shell may report a drop again, and a user may let
// go of the same files twice in a hurry).
import type { Device } from './types';

export const repeatWindowMs = 1000;
export const dropAttribute = 'data-device-drop-id';

export interface DropRecord {
  deviceId: string;
  pathsKey: string;
  handledAt: number;
}

export type DropVerdict =
  | { kind: 'empty' }
  | { kind: 'repeat' }
  | { kind: 'new'; paths: string[]; record: DropRecord };

// Paths are passed on as given, only trimmed; blank ones are left out.
export function cleanDropPaths(paths: readonly unknown[]): string[] {
  return paths.map((path) => String(path ?? '').trim()).filter((path) => path.length > 0);
}

// The local paths of files dropped on the page itself, where the web view tells them (a file's
// `path`); files without one are skipped.
export function droppedFilePaths(files: ArrayLike<unknown> | null | undefined): string[] {
  if (!files) return [];
  return cleanDropPaths(
    Array.from(files, (file) => {
      const path = file && typeof file === 'object' ? (file as { path?: unknown }).path : undefined;
      return typeof path === 'string' ? path : '';
    }),
  );
}

// The same paths on the same device less than the repeat window after the last handled drop
// are a repeat. Any other drop becomes the last handled one, whatever happens to it next.
export function judgeDrop(last: DropRecord | null, deviceId: string, paths: readonly unknown[], now: number): DropVerdict {
  const cleaned = cleanDropPaths(paths);
  if (cleaned.length === 0) return { kind: 'empty' };
  const pathsKey = cleaned.join('\n');
  if (last && last.deviceId === deviceId && last.pathsKey === pathsKey && now - last.handledAt < repeatWindowMs) {
    return { kind: 'repeat' };
  }
  return { kind: 'new', paths: cleaned, record: { deviceId, pathsKey, handledAt: now } };
}

export interface DropPoint {
  x: number;
  y: number;
}

interface Located {
  closest(selector: string): { getAttribute(name: string): string | null } | null;
}

// The shell reports positions in physical pixels: the page point is the position divided by
// the pixel ratio. A shell that already reports page points still finds its row through the
// undivided position, when asked to look there too.
export function findAtPosition<T>(
  position: DropPoint | null,
  pixelRatio: number,
  elementAt: (x: number, y: number) => Located | null,
  pick: (element: Located) => T | null,
  tryUndivided = true,
): T | null {
  if (!position || !Number.isFinite(position.x) || !Number.isFinite(position.y)) return null;
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
  const points = [{ x: position.x / ratio, y: position.y / ratio }];
  if (ratio !== 1 && tryUndivided) points.push(position);
  for (const point of points) {
    const element = elementAt(point.x, point.y);
    const found = element ? pick(element) : null;
    if (found !== null) return found;
  }
  return null;
}

export function findDropDevice(
  position: DropPoint | null,
  pixelRatio: number,
  elementAt: (x: number, y: number) => Located | null,
  devices: readonly Device[],
): Device | null {
  return findAtPosition(position, pixelRatio, elementAt, (element) => {
    const id = element.closest(`[${dropAttribute}]`)?.getAttribute(dropAttribute);
    return (id && devices.find((d) => d.device_id === id)) || null;
  });
}
