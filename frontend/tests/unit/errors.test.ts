import { describe, expect, it } from 'vitest';
import { documentNotSaved, errorToText, friendlyError, settingsNotSaved, transferErrorText } from '../../src/lib/errors';

const generic = {
  en: 'The operation did not complete. Keep both apps open, check the connection, and try again.',
  zh: '操作没有完成。请确认双方应用保持打开、网络稳定后重试。',
};

// Real failure texts of our back end, and what each must show.
describe('friendly error messages', () => {
  it.each([
    ['Transfer not found', 'The transfer task no longer exists. Select the file and send it again.', '没有找到可继续的传输任务。请重新选择文件发送。'],
    ['Message not found', 'The device was not found. Refresh the device list and try again while the other device is nearby.', '没有找到该设备。请刷新设备列表，确认对方仍在附近后重试。'],
    ['Device not found', 'The device was not found. Refresh the device list and try again while the other device is nearby.', '没有找到该设备。请刷新设备列表，确认对方仍在附近后重试。'],
    ['Device is offline', 'The device is offline. Keep both apps open and connect both devices to the same Wi-Fi or LAN.', '设备离线。请确认对方应用已打开，并且双方处于同一 Wi-Fi 或局域网。'],
    ['Device is offline; upload canceled', 'The device is offline. Keep both apps open and connect both devices to the same Wi-Fi or LAN.', '设备离线。请确认对方应用已打开，并且双方处于同一 Wi-Fi 或局域网。'],
    ['传输中的文件不能直接删除，请先取消或等待完成', 'Files in progress cannot be deleted. Cancel the transfer or wait until it finishes.', '传输中的文件不能删除，请先取消或等待完成。'],
    ['有传输任务正在进行，请在传输完成或取消后修改端口', 'The transfer port cannot change during an active transfer. Finish or cancel it first.', '传输进行中，完成或取消后才能修改端口。'],
    ['传输端口 9000 不可用：Address already in use (os error 98)', 'The selected transfer port is unavailable. The previous port was kept; choose another port.', '所选传输端口不可用，已保留原端口。请选择其他端口。'],
    ['Failed to connect to 10.0.0.7:7891: Connection refused', 'The connection failed or the other app was suspended. Bring it to the foreground or allow background activity, then retry.', '网络连接异常或对方应用在后台被系统挂起。请让对方回到前台，或允许后台运行后重试。'],
    ['All selected files are unavailable', 'A selected file is missing or has moved. Select it again and retry.', '选择的文件不存在或已被移动。请重新选择文件后发送。'],
    ['Final verification failed: checksum mismatch', 'File verification failed. The transfer may have been interrupted or the file changed. Select Retry.', '文件校验失败。可能是传输中断或文件发生变化，请点击重试。'],
    ['文件已被删除或移动，无法打开原始位置', 'The file was deleted or moved, so its original location cannot be opened.', '文件已被删除或移动，无法打开原始位置。'],
  ])('%s', (error, en, zh) => {
    expect(friendlyError('Failed to pause transfer', error, 'en')).toBe(`Failed to pause transfer: ${en}`);
    expect(friendlyError('暂停传输失败', error, 'zh')).toBe(`暂停传输失败：${zh}`);
  });

  // Texts written for developers, as our libraries word them, show the generic message.
  it.each([
    'Failed to save settings: database is locked (code 5)',
    '[json.exception.type_error.302] type must be string, but is number',
    'EOF while parsing a value at line 1 column 0',
    'HTTPS request failed: stream truncated',
    'handshake: certificate verify failed',
    'an SQLite error (code 11)',
    'No such device (os error 19)',
  ])('%s', (error) => {
    expect(friendlyError('Failed to save settings', error, 'en')).toBe(`Failed to save settings: ${generic.en}`);
    expect(friendlyError('保存设置失败', error, 'zh')).toBe(`保存设置失败：${generic.zh}`);
  });

  it.each([
    ['Text message is empty', 'en', 'Failed to send text: Text message is empty'],
    ['传输端口必须在 1024-65535 之间', 'en', `Failed to send text: ${generic.en}`],
    ['传输端口必须在 1024-65535 之间', 'zh', '发送失败：传输端口必须在 1024-65535 之间'],
    ['端口 7890 已用于设备发现，请选择其他传输端口', 'zh', '发送失败：端口 7890 已用于设备发现，请选择其他传输端口'],
  ])('%s in %s stays readable', (error, language, shown) => {
    const prefix = language === 'zh' ? '发送失败' : 'Failed to send text';
    expect(friendlyError(prefix, error, language as 'en' | 'zh')).toBe(shown);
  });

  // A failure on this machine alone never blames the connection: a row that fits, else what
  // could not be saved.
  it.each([
    ['invalid args `settings` for command `update_settings`: invalid type: floating point `2.5`, expected u64 at line 1 column 141', 'saved'],
    ['Failed to write the startup entry /home/u/.config/autostart/skiffdrop.desktop: Read-only file system (os error 30)', 'saved'],
    ['Failed to write the startup entry /home/u/.config/autostart/skiffdrop.desktop: Permission denied (os error 13)', 'Permission was denied. Check file, storage, and network permissions, then try again.'],
    ['Failed to save settings: database or disk is full (code 13)', 'saved'],
    ['Failed to save settings: connection to the database was lost', 'saved'],
    ['传输端口必须在 1024-65535 之间', 'saved'],
    ['传输端口 9000 不可用：Address already in use (os error 98)', 'The selected transfer port is unavailable. The previous port was kept; choose another port.'],
    ['Text message is empty', 'Text message is empty'],
  ])('saving settings: %s', (error, shown) => {
    const en = shown === 'saved' ? settingsNotSaved.en : shown;
    expect(friendlyError('Failed to save settings', error, 'en', settingsNotSaved)).toBe(`Failed to save settings: ${en}`);
  });

  it('a local failure in Chinese: the Chinese refusal stays readable, a technical one says what was not saved', () => {
    expect(friendlyError('保存设置失败', '传输端口必须在 1024-65535 之间', 'zh', settingsNotSaved)).toBe('保存设置失败：传输端口必须在 1024-65535 之间');
    expect(friendlyError('保存文本文档失败', 'Failed to write /x/a.txt: No space left on device (os error 28)', 'zh', documentNotSaved)).toBe(`保存文本文档失败：${documentNotSaved.zh}`);
  });

  it('turns any value into text', () => {
    expect(errorToText(new Error('boom'))).toBe('boom');
    expect(errorToText('plain')).toBe('plain');
    expect(errorToText({ code: 1 })).toBe('{"code":1}');
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(errorToText(circular)).toBe('[object Object]');
    expect(errorToText(undefined)).toBe('undefined');
  });

  it('transfer failures default their prefix', () => {
    expect(transferErrorText('Transfer not found', undefined, 'en')).toMatch(/^Transfer failed: /);
    expect(transferErrorText('Transfer not found', '接收失败', 'zh')).toMatch(/^接收失败：/);
  });
});
