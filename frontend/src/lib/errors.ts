import type { Language } from './types';
import { normalizeLanguage, pickText } from './language';

export function errorToText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // a value without a JSON form falls through to its plain text
  }
  return String(error);
}

interface Row {
  words: string[];
  // The row that blames the connection: never the cause of a failure on this machine alone.
  network?: boolean;
  // A second list that must also hit, for rows that need two kinds of word.
  alsoWords?: string[];
  zh: string;
  en: string;
}

// The back end's own failure texts decide these words; the order decides which row wins.
const rows: Row[] = [
  {
    words: ['有传输任务正在进行', 'active transfer'],
    alsoWords: ['端口', 'port'],
    zh: '传输进行中，完成或取消后才能修改端口。',
    en: 'The transfer port cannot change during an active transfer. Finish or cancel it first.',
  },
  {
    words: ['传输端口', 'transfer port'],
    alsoWords: ['不可用', 'unavailable', 'bind'],
    zh: '所选传输端口不可用，已保留原端口。请选择其他端口。',
    en: 'The selected transfer port is unavailable. The previous port was kept; choose another port.',
  },
  {
    words: ['传输中的文件不能直接删除', 'cannot be deleted'],
    zh: '传输中的文件不能删除，请先取消或等待完成。',
    en: 'Files in progress cannot be deleted. Cancel the transfer or wait until it finishes.',
  },
  {
    words: ['device is offline', 'offline', '设备离线'],
    zh: '设备离线。请确认对方应用已打开，并且双方处于同一 Wi-Fi 或局域网。',
    en: 'The device is offline. Keep both apps open and connect both devices to the same Wi-Fi or LAN.',
  },
  {
    words: ['no files selected', 'no file selected', 'empty file list', '没有选择任何文件'],
    zh: '没有选择任何文件。请重新选择图片或文件后发送。',
    en: 'No files were selected. Choose images or files and try again.',
  },
  {
    words: ['all selected files are unavailable', 'no such file', 'file not found', '文件不存在'],
    zh: '选择的文件不存在或已被移动。请重新选择文件后发送。',
    en: 'A selected file is missing or has moved. Select it again and retry.',
  },
  {
    words: ['transfer not found', '没有找到可继续的传输任务'],
    zh: '没有找到可继续的传输任务。请重新选择文件发送。',
    en: 'The transfer task no longer exists. Select the file and send it again.',
  },
  {
    words: ['device not found', 'not found', '没有找到该设备'],
    zh: '没有找到该设备。请刷新设备列表，确认对方仍在附近后重试。',
    en: 'The device was not found. Refresh the device list and try again while the other device is nearby.',
  },
  {
    words: ['permission', 'denied', 'access is denied', '拒绝访问', '权限不足'],
    zh: '权限不足。请检查文件、存储或网络权限后重试。',
    en: 'Permission was denied. Check file, storage, and network permissions, then try again.',
  },
  {
    words: ['cancel', 'canceled', 'cancelled', '操作已取消'],
    zh: '操作已取消。',
    en: 'The operation was canceled.',
  },
  {
    words: ['checksum', 'final verification', 'verification', '文件校验失败'],
    zh: '文件校验失败。可能是传输中断或文件发生变化，请点击重试。',
    en: 'File verification failed. The transfer may have been interrupted or the file changed. Select Retry.',
  },
  {
    network: true,
    words: [
      'network', 'connection', 'timeout', 'timed out', 'refused', 'unreachable', 'probe failed',
      'chunk upload failed', 'http error', 'error sending request', 'request error', 'connection reset',
      'connection aborted', 'broken pipe', 'server disconnected', 'failed to connect', 'tcp connect error',
      '网络连接异常',
    ],
    zh: '网络连接异常或对方应用在后台被系统挂起。请让对方回到前台，或允许后台运行后重试。',
    en: 'The connection failed or the other app was suspended. Bring it to the foreground or allow background activity, then retry.',
  },
  {
    words: ['gallery directory is unavailable', '无法访问相册目录'],
    zh: '无法访问相册目录。请检查存储权限，或关闭自动保存到相册后重试。',
    en: 'The gallery folder is unavailable. Check storage permission or disable automatic gallery saving, then retry.',
  },
  {
    words: ['文件已被删除或移动', 'file was deleted or moved'],
    zh: '文件已被删除或移动，无法打开原始位置。',
    en: 'The file was deleted or moved, so its original location cannot be opened.',
  },
  {
    words: ['当前平台不支持', 'not supported on this platform'],
    zh: '当前平台暂不支持这个操作。',
    en: 'This operation is not supported on the current platform.',
  },
];

// Words that mark a text as written for developers. Besides the generic ones, the texts that our
// back end's libraries put into failures: the JSON library's exception tags, our strict JSON
// reader's position suffix and messages, SQLite's code suffix, the socket and TLS libraries'
// error-category messages.
const technicalWords = [
  'failed to', 'io error', 'os error', 'stack backtrace', 'panicked', 'exception', 'http://', 'https://',
  'errno', 'code:',
  '[json.', 'parse error', 'type_error', 'out_of_range', 'eof while parsing', 'expected ident',
  'invalid type:', 'at line', 'sqlite', '(code ', 'asio', 'boost', 'beast', 'system:', 'end of file',
  'end of stream', 'stream truncated', 'ssl', 'tls', 'certificate', 'handshake', 'bad file descriptor',
  'operation aborted', 'resource temporarily unavailable',
];

const cjk = /[\u4e00-\u9fff]/;

function matchRow(lower: string, local: boolean): Row | undefined {
  return rows.find(
    (row) =>
      !(local && row.network) &&
      row.words.some((word) => lower.includes(word)) &&
      (!row.alsoWords || row.alsoWords.some((word) => lower.includes(word))),
  );
}

// What a failure of an operation on this machine alone says where no row fits: it names what
// could not be saved, never the peer or the connection.
export interface LocalFailure {
  zh: string;
  en: string;
}

export const settingsNotSaved: LocalFailure = {
  zh: '设置未能保存，已恢复之前的设置。请检查后重试。',
  en: 'The settings could not be saved; the previous settings are back. Check them and try again.',
};

export const documentNotSaved: LocalFailure = {
  zh: '文本文档未能保存。请选择其他位置后重试。',
  en: 'The text document could not be saved. Choose another location and try again.',
};

// `local` marks an operation whose cause of failure lies on this machine (a file that cannot be
// written, a value the back end refused): the connection row is skipped and `local` replaces the
// generic text.
export function friendlyError(prefix: string, error: unknown, language: Language, local?: LocalFailure): string {
  const zh = normalizeLanguage(language) === 'zh';
  const raw = errorToText(error);
  const lower = raw.toLowerCase();
  const join = (text: string) => (zh ? `${prefix}：${text}` : `${prefix}: ${text}`);
  const row = matchRow(lower, Boolean(local));
  if (row) return join(zh ? row.zh : row.en);
  const technical = technicalWords.some((word) => lower.includes(word)) || (!zh && cjk.test(raw));
  if (local) {
    // Words of the connection row in a local failure still describe a local failure.
    const connectionWords = rows.some((r) => r.network && r.words.some((word) => lower.includes(word)));
    return join(technical || connectionWords ? pickText(language, local.zh, local.en) : raw);
  }
  if (technical) {
    return join(
      pickText(
        language,
        '操作没有完成。请确认双方应用保持打开、网络稳定后重试。',
        'The operation did not complete. Keep both apps open, check the connection, and try again.',
      ),
    );
  }
  return join(raw);
}

export function transferErrorText(error: unknown, prefix: string | undefined, language: Language): string {
  return friendlyError(prefix ?? pickText(language, '传输失败', 'Transfer failed'), error, language);
}
