import { androidBridge } from '../android/bridge';

// The theme the window gave the page's root element before the page's scripts ran (the stored
// one), shown until the settings are read: a dark window never shows a light page at start.
export const startTheme: string =
  typeof document !== 'undefined' && document.documentElement?.dataset.theme === 'dark' ? 'dark' : 'light';

export function applyTheme(theme: string): void {
  const dark = theme === 'dark';
  for (const element of [document.documentElement, document.body]) {
    element.dataset.theme = theme;
    element.classList.toggle('theme-dark', dark);
    element.classList.toggle('dark', dark);
    element.style.colorScheme = dark ? 'dark' : 'light';
  }
  androidBridge()?.setColorScheme?.(theme);
}

export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
export const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export { requestNotificationPermission } from './notifications';
