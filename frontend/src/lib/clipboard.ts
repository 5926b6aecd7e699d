import { androidBridge } from '../android/bridge';

// Copies a text: the Android host's clipboard where the page runs there, then the clipboard API,
// then a hidden selection and the copy command.
export async function copyText(text: string): Promise<boolean> {
  const bridge = androidBridge();
  if (bridge?.copyText) {
    try {
      if (bridge.copyText(text) !== false) return true;
      console.warn('Android clipboard bridge failed:', 'the host refused the copy');
    } catch (error) {
      console.warn('Android clipboard bridge failed:', error);
    }
  }
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (error) {
    console.warn('Clipboard API failed, using selection fallback:', error);
  }
  return copyTextBySelection(text);
}

export function copyTextBySelection(text: string): boolean {
  const focused = document.activeElement as HTMLElement | null;
  const selection = document.getSelection();
  const ranges: Range[] = [];
  if (selection) for (let i = 0; i < selection.rangeCount; i += 1) ranges.push(selection.getRangeAt(i));
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  Object.assign(area.style, {
    position: 'fixed', top: '0', left: '0', width: '1px', height: '1px', padding: '0', border: '0',
    opacity: '0', pointerEvents: 'none',
  });
  document.body.appendChild(area);
  let copied = false;
  try {
    area.focus({ preventScroll: true });
    area.select();
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  } finally {
    area.remove();
    if (selection) {
      selection.removeAllRanges();
      ranges.forEach((range) => selection.addRange(range));
    }
    focused?.focus?.({ preventScroll: true });
  }
  return copied;
}
