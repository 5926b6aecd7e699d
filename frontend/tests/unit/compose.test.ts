// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import {
  cleanPastedText, clipboardPasteText, fileKindFromName, htmlToPlainText, normalizeLineBreaks, placeholderMessages,
  suggestedDocumentName,
} from '../../src/lib/compose';

describe('line breaks and pasted text', () => {
  it.each([
    ['CR LF', 'a\r\nb', 'a\nb', 'a\nb'],
    ['lone CR', 'a\rb\r\nc', 'a\nb\nc', 'a\nb\nc'],
    ['blanks kept', '  a  ', '  a  ', '  a  '],
    ['no-break space', 'a\u00a0b', 'a\u00a0b', 'a b'],
  ])('%s', (_, input, normalized, cleaned) => {
    expect(normalizeLineBreaks(input)).toBe(normalized);
    expect(cleanPastedText(input)).toBe(cleaned);
  });
});

describe('htmlToPlainText', () => {
  it.each([
    ['paragraphs', '<p>One</p><p>Two</p>', 'One\nTwo'],
    ['list items', '<ul><li>Milk</li><li>Bread</li></ul>', '- Milk\n- Bread'],
    ['br inside a line', 'a<br>b', 'a\nb'],
    ['inline elements run on', '<span>a</span><b>b</b>', 'ab'],
    ['table cells of a row run together', '<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>', 'ab\nc'],
    ['runs of breaks become two', 'a<br><br><br><br>b', 'a\n\nb'],
    ['blanks before a break and at the end go', '<p>a  </p><p>b \t</p>  ', 'a\nb'],
    ['no-break space survives for the cleaner', '<p>a&nbsp;b</p>', 'a\u00a0b'],
  ])('%s', (_, html, text) => {
    expect(htmlToPlainText(html)).toBe(text);
  });

  it('reads an image with an error handler as nothing and runs nothing', async () => {
    const marker = globalThis as { pasted?: boolean };
    expect(htmlToPlainText('<img src=x onerror="globalThis.pasted=true">hi<script>globalThis.pasted=true</script>')).toBe(
      'higlobalThis.pasted=true',
    );
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(marker.pasted).toBeUndefined();
  });
});

describe('clipboardPasteText', () => {
  const clip = (plain: string, html = '') => ({ getData: (kind: string) => (kind === 'text/html' ? html : plain) });
  it.each([
    ['plain only, CR LF', clip('a\r\nb'), 'a\nb'],
    ['HTML with breaks beats plain without', clip('One Two', '<p>One</p><p>Two</p>'), 'One\nTwo'],
    ['plain with breaks wins', clip('One\nTwo', '<p>One</p><p>Two</p><p>Three</p>'), 'One\nTwo'],
    ['HTML when plain is empty', clip('', '<b>bold</b>'), 'bold'],
    ['nothing (an image only)', clip('', ''), ''],
  ])('%s', (_, data, text) => {
    expect(clipboardPasteText(data)).toBe(text);
  });
});

describe('file kinds and placeholders', () => {
  it.each([
    ['/p/IMG.JPG', 'image'], ['clip.webm', 'video'], ['song.flac', 'audio'], ['a.docx', 'document'],
    ['b.7z', 'archive'], ['Makefile', 'other'], ['/dir.d/noext', 'other'], ['x.tar.gz', 'other'],
  ])('%s is %s', (path, kind) => {
    expect(fileKindFromName(path)).toBe(kind);
  });

  it('makes one pending placeholder per path with names from either separator', () => {
    const made = placeholderMessages('d1', ['/home/u/a.png', 'C:\\Users\\u\\b.zip', '/trailing/'], 1000);
    expect(made.map((m) => [m.message_id, m.file_name, m.file_type, m.timestamp])).toEqual([
      ['pending-send-1000-0', 'a.png', 'image', 1000],
      ['pending-send-1000-1', 'b.zip', 'archive', 1001],
      ['pending-send-1000-2', '/trailing/', 'other', 1002],
    ]);
    expect(made[0]).toMatchObject({ direction: 'send', status: 'pending', file_size: 0, progress: 0, file_path: '/home/u/a.png' });
  });
});

describe('suggestedDocumentName', () => {
  it.each([
    [Date.UTC(2026, 11, 14, 15, 45, 12, 345), 'Skiffdrop-2026-12-14_15-45-12-345.txt'],
    [Number.NaN, 'Skiffdrop-message.txt'],
    [8.64e15 + 1, 'Skiffdrop-message.txt'],
  ])('%s', (timestamp, name) => {
    expect(suggestedDocumentName(timestamp)).toBe(name);
  });
});
