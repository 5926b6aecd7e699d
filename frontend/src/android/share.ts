// What the Android host hands over: shared files, picked files and folders. Everything it sends
// is read defensively: it arrives as a page event's detail or as JSON text.
import type { ChatMessage } from '../lib/types';
import { pickText } from '../lib/language';
import { placeholderPrefix } from '../lib/messages';

const fileKinds = ['image', 'video', 'audio', 'document', 'archive', 'other'];

export interface SharedFile {
  name: string;
  size: number;
  type: string;
}

export interface SharePayload {
  paths: string[];
  files: SharedFile[];
  error: string | null;
}

const record = (value: unknown): Record<string, unknown> =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};

function readPaths(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((p): p is string => typeof p === 'string').map((p) => p.trim()).filter((p) => p.length > 0);
}

// Paths trimmed and non-empty; files named, sized (a positive finite number, else 0) and of a
// known kind (else "other"); the error as text.
export function normalizeSharePayload(raw: unknown): SharePayload {
  let value = raw;
  if (typeof raw === 'string') {
    try {
      value = JSON.parse(raw);
    } catch {
      value = {};
    }
  }
  const source = record(value);
  const files: SharedFile[] = [];
  if (Array.isArray(source.files)) {
    for (const entry of source.files) {
      const file = record(entry);
      const name = typeof file.name === 'string' ? file.name.trim() : '';
      if (!name) continue;
      const size = typeof file.size === 'number' && Number.isFinite(file.size) && file.size > 0 ? file.size : 0;
      const type = typeof file.type === 'string' && fileKinds.includes(file.type) ? file.type : 'other';
      files.push({ name, size, type });
    }
  }
  const error = source.error === undefined || source.error === null || source.error === '' ? null : String(source.error);
  return { paths: readPaths(source.paths), files, error };
}

export function readPickedFiles(detail: unknown): { paths: string[]; error: string | null } {
  const source = record(detail);
  const error = source.error === undefined || source.error === null || source.error === '' ? null : String(source.error);
  return { paths: readPaths(source.paths), error };
}

// Stand-ins while the host copies picked items: named after the items when it tells them, else
// by number ("Pending file 2"), or "Pending file" alone when there is only one.
export function preparingPlaceholders(
  deviceId: string,
  detail: unknown,
  ms: number,
  language: unknown,
): ChatMessage[] {
  const source = record(detail);
  const named = Array.isArray(source.files) ? source.files.map((f) => record(f)) : [];
  const told = typeof source.count === 'number' && Number.isFinite(source.count) ? Math.floor(source.count) : 0;
  const count = Math.max(1, told, named.length);
  return Array.from({ length: count }, (_, i) => {
    const file = named[i] ?? {};
    const given = typeof file.name === 'string' ? file.name.trim() : '';
    const name =
      given ||
      (count === 1 ? pickText(language, '待发送文件', 'Pending file') : pickText(language, `待发送文件 ${i + 1}`, `Pending file ${i + 1}`));
    const type = typeof file.type === 'string' && fileKinds.includes(file.type) ? file.type : 'other';
    const size = typeof file.size === 'number' && Number.isFinite(file.size) && file.size > 0 ? file.size : 0;
    return {
      message_id: `${placeholderPrefix}${ms}-${i}`,
      device_id: deviceId,
      file_id: `${placeholderPrefix}${ms}-${i}`,
      file_name: name,
      file_size: size,
      file_type: type,
      direction: 'send',
      status: 'pending',
      timestamp: ms + i,
      progress: 0,
    };
  });
}

// Placeholders of a pick the host is still preparing: history refreshes keep them.
export const preparingPlaceholderIds = new Set<string>();

// Whether the Android host is preparing picked files (until their send has ended).
export const filesBeingPrepared = () => preparingPlaceholderIds.size > 0;
