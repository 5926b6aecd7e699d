// Window sizes for the two desktop layouts and the animations between them. Sizes handed to
// the window are logical pixels, positions physical, as the window shell takes them.

export const compactWidth = 380;
export const widestSidebar = 420;
export const paneWidth = 720;
export const expandedMinimum = 800;
export const windowHeight = 680;
export const minimumHeight = 500;
export const workAreaMargin = 24;
export const animationMs = 240;

export interface Point { x: number; y: number }
export interface Size { width: number; height: number }
export interface Monitor { position: Point; size: Size; work_area?: { position: Point; size: Size }; scale_factor: number }

export interface WindowApi {
  isMaximized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  outerPosition(): Promise<Point>;
  innerSize(): Promise<Size>;
  outerSize(): Promise<Size>;
  scaleFactor(): Promise<number>;
  currentMonitor(): Promise<Monitor | null>;
  setSize(size: Size): Promise<void>;
  setMinSize(size: Size): Promise<void>;
  setPosition(position: Point): Promise<void>;
  setResizable(resizable: boolean): Promise<void>;
}

export const easeInOutCubic = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - (2 - 2 * t) ** 3 / 2);

export function compactTargetWidth(sidebarWidth: number): number {
  return Math.max(compactWidth, Math.round(sidebarWidth));
}

export function expandedTargetWidth(sidebarWidth: number, monitor: Monitor | null): number {
  let target = Math.max(expandedMinimum, Math.round(sidebarWidth + paneWidth));
  const area = monitor && (monitor.work_area ?? { position: monitor.position, size: monitor.size });
  if (area && monitor.scale_factor > 0) {
    const scale = monitor.scale_factor;
    const room = Math.floor((area.size.width - 2 * workAreaMargin * scale) / scale);
    if (room >= expandedMinimum) target = Math.min(target, room);
  }
  return target;
}

// Where the expanded window goes: centred in the work area, inside its margins, moved only as
// far vertically as it must to stay inside.
export function expandedTargetPosition(
  area: { position: Point; size: Size },
  scale: number,
  current: Point,
  outer: Size,
): Point {
  const m = Math.round(workAreaMargin * scale);
  const { x: left, y: top } = area.position;
  const { width, height } = area.size;
  const centred = left + (width - outer.width) / 2;
  const x = Math.min(Math.max(centred, left + m), Math.max(left + m, left + width - m - outer.width));
  let y = current.y;
  if (current.y < top + m) y = top + m;
  else if (current.y + outer.height > top + height - m) y = Math.max(top + height - m - outer.height, top + m);
  return { x: Math.round(x), y: Math.round(y) };
}

export interface Animator {
  isCurrent(): boolean;
  nextFrame(): Promise<number>;
  now(): number;
}

async function animate(
  win: WindowApi,
  animator: Animator,
  from: { width: number; position: Point | null },
  to: { width: number; position: Point | null },
): Promise<boolean> {
  const start = animator.now();
  let lastWidth: number | null = null;
  let lastPosition: Point | null = null;
  for (;;) {
    await animator.nextFrame();
    if (!animator.isCurrent()) return false;
    const t = Math.min(1, (animator.now() - start) / animationMs);
    const e = easeInOutCubic(t);
    const width = Math.round(from.width + (to.width - from.width) * e);
    const calls: Array<Promise<void>> = [];
    if (width !== lastWidth) {
      lastWidth = width;
      calls.push(win.setSize({ width, height: windowHeight }));
    }
    if (from.position && to.position) {
      const position = {
        x: Math.round(from.position.x + (to.position.x - from.position.x) * e),
        y: Math.round(from.position.y + (to.position.y - from.position.y) * e),
      };
      if (!lastPosition || position.x !== lastPosition.x || position.y !== lastPosition.y) {
        lastPosition = position;
        calls.push(win.setPosition(position));
      }
    }
    await Promise.all(calls);
    if (t >= 1) return true;
  }
}

const differs = (a: Point, b: Point) => Math.abs(a.x - b.x) >= 1 || Math.abs(a.y - b.y) >= 1;
const attempt = async <T>(read: () => Promise<T>): Promise<T | null> => {
  try {
    return await read();
  } catch {
    return null;
  }
};

export async function compactAnimation(
  win: WindowApi,
  animator: Animator,
  width: number,
  position: Point | null,
  devicePixelRatio: number,
): Promise<boolean> {
  const inner = await attempt(() => win.innerSize());
  const current = position ? await attempt(() => win.outerPosition()) : null;
  const scale = (await attempt(() => win.scaleFactor())) ?? (devicePixelRatio || 1);
  if (!inner || scale <= 0) {
    await win.setSize({ width, height: windowHeight });
    if (position) await win.setPosition(position);
    return animator.isCurrent();
  }
  const c = inner.width / scale;
  const moving = Boolean(position && current && differs(position, current));
  if (Math.abs(c - width) < 1 && !moving) {
    await win.setSize({ width, height: windowHeight });
    if (position && !current) await win.setPosition(position);
    return animator.isCurrent();
  }
  const done = await animate(
    win,
    animator,
    { width: c, position: moving ? current : null },
    { width, position: moving ? position : null },
  );
  if (done && position && !current) await win.setPosition(position);
  return done;
}

export async function expandAnimation(
  win: WindowApi,
  animator: Animator,
  width: number,
  monitor: Monitor | null,
  devicePixelRatio: number,
): Promise<boolean> {
  const area = monitor?.work_area ?? (monitor ? { position: monitor.position, size: monitor.size } : null);
  if (!monitor || !area) return compactAnimation(win, animator, width, null, devicePixelRatio);
  const position = await attempt(() => win.outerPosition());
  const inner = await attempt(() => win.innerSize());
  const outer = await attempt(() => win.outerSize());
  if (!position || !inner || !outer) {
    await win.setSize({ width, height: windowHeight });
    return animator.isCurrent();
  }
  const scale = monitor.scale_factor > 0 ? monitor.scale_factor : (await attempt(() => win.scaleFactor())) ?? 1;
  const fw = Math.max(0, outer.width - inner.width);
  const fh = Math.max(0, outer.height - inner.height);
  const target = expandedTargetPosition(area, scale, position, {
    width: Math.round(width * scale) + fw,
    height: Math.round(windowHeight * scale) + fh,
  });
  const moving = differs(target, position);
  return animate(
    win,
    animator,
    { width: inner.width / scale, position: moving ? position : null },
    { width, position: moving ? target : null },
  );
}
