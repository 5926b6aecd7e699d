import { androidBridge } from '../android/bridge';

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
