// Texts typed, pasted and sent from the composer, and the names the page makes for sends and saves.
import type { ChatMessage } from './types';
import { placeholderPrefix } from './messages';

export function normalizeLineBreaks(text: string): string {
  return text.replace(/\r\n?/g, '\n');
}

export function cleanPastedText(text: string): string {
  return normalizeLineBreaks(text).replace(/\u00a0/g, ' ');
}

const blockElements = new Set([
  'address', 'article', 'aside', 'blockquote', 'div', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header',
  'li', 'main', 'p', 'pre', 'section', 'table', 'tr', 'ul', 'ol',
]);

// The clipboard's HTML is parsed into an inert document (no scripts run, no images load) and
// only its text is read; it never becomes part of the live page.
export function htmlToPlainText(html: string): string {
  const body = new DOMParser().parseFromString(html, 'text/html').body;
  const pieces: string[] = [];
  const breakIfNeeded = () => {
    if (pieces.length > 0 && !pieces[pieces.length - 1].endsWith('\n')) pieces.push('\n');
  };
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      pieces.push(node.textContent ?? '');
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) {
      node.childNodes.forEach(walk);
      return;
    }
    const tag = (node as Element).tagName.toLowerCase();
    if (tag === 'br') {
      pieces.push('\n');
      return;
    }
    if (!blockElements.has(tag)) {
      node.childNodes.forEach(walk);
      return;
    }
    breakIfNeeded();
    if (tag === 'li') pieces.push('- ');
    node.childNodes.forEach(walk);
    breakIfNeeded();
  };
  if (body) body.childNodes.forEach(walk);
  return pieces
    .join('')
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(/\s+$/, '');
}

export function clipboardPasteText(data: Pick<DataTransfer, 'getData'> | null): string {
  if (!data) return '';
  const plain = cleanPastedText(data.getData('text/plain') ?? '');
  const html = data.getData('text/html');
  const fromHtml = html ? cleanPastedText(htmlToPlainText(html)) : '';
  if (!plain || (fromHtml.includes('\n') && !plain.includes('\n'))) return fromHtml || plain;
  return plain;
}

const kinds: Array<[string, string[]]> = [
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp']],
  ['video', ['mp4', 'avi', 'mov', 'mkv', 'webm']],
  ['audio', ['mp3', 'wav', 'flac', 'aac']],
  ['document', ['pdf', 'doc', 'docx', 'txt']],
  ['archive', ['zip', 'rar', '7z']],
];

export function fileKindFromName(path: string): string {
  const ending = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return kinds.find(([, endings]) => endings.includes(ending))?.[0] ?? 'other';
}

export function baseName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return name || path;
}

// One stand-in message per file while a send is being set up; the back end's own messages replace them.
export function placeholderMessages(deviceId: string, paths: readonly string[], ms: number): ChatMessage[] {
  return paths.map((path, i) => ({
    message_id: `${placeholderPrefix}${ms}-${i}`,
    device_id: deviceId,
    file_id: `${placeholderPrefix}${ms}-${i}`,
    file_name: baseName(path),
    file_size: 0,
    file_type: fileKindFromName(path),
    direction: 'send',
    status: 'pending',
    timestamp: ms + i,
    progress: 0,
    file_path: path,
  }));
}

export function suggestedDocumentName(timestamp: number): string {
  const date = new Date(timestamp);
  const stamp = Number.isNaN(date.getTime())
    ? 'message'
    : date.toISOString().replace(/[:.]/g, '-').replace('T', '_').replace(/Z$/, '');
  return `Skiffdrop-${stamp}.txt`;
}
