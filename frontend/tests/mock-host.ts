// A stand-in for the window shell, injected before the page loads. It follows the bridge's
// contract (calls by name with one argument object, {ok,value}|{ok,error} replies, events as
// JSON text through window.__skiffdropHost.emit) and the command table's argument keys and
// refusal texts, over a back end that tests script through window.__mock.
//
// The function is serialised into the page, so it must not use anything from outside itself.

export interface MockSeed {
  settings: Record<string, unknown>;
  devices: Array<Record<string, unknown>>;
  chats?: Record<string, Array<Record<string, unknown>>>;
  history?: Array<Record<string, unknown>>;
  monitor?: Record<string, unknown> | null;
  window?: { x: number; y: number; width: number; height: number; scale: number; frame?: number };
  // The browser notification interface's permission; "default" when not given.
  notificationPermission?: 'default' | 'granted' | 'denied';
  // With this the page runs inside the Android host: the bridge object SkiffdropAndroid.
  android?: AndroidSeed;
}

export interface AndroidSeed {
  // What takeSharedFiles answers (JSON text) once.
  sharedFiles?: string | null;
  // Bridge methods left out, as an older host app would.
  missing?: string[];
  // What openExternalUrl answers.
  opensExternally?: boolean;
  // What publishReceivedFile answers (JSON text).
  publishAnswer?: string;
}

export interface MockCall {
  call: string;
  args: Record<string, unknown>;
  at: number;
}

export function installMockHost(seed: MockSeed): void {
  type Rec = Record<string, unknown>;
  type Handler = (args: Rec) => unknown;
  const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  const data = {
    settings: clone(seed.settings) as Rec,
    devices: clone(seed.devices) as Rec[],
    chats: clone(seed.chats ?? {}) as Record<string, Rec[]>,
    history: clone(seed.history ?? []) as Rec[],
  };
  const frame = seed.window?.frame ?? 0;
  const win = {
    maximized: false,
    fullscreen: false,
    x: seed.window?.x ?? 100,
    y: seed.window?.y ?? 100,
    width: seed.window?.width ?? 380,
    height: seed.window?.height ?? 680,
    scale: seed.window?.scale ?? 1,
    minWidth: 0,
    minHeight: 0,
    resizable: true,
    positionFails: false,
  };
  let monitor: Rec | null = seed.monitor === undefined
    ? { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, work_area: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } }, scale_factor: 1 }
    : clone(seed.monitor);

  const calls: Array<{ call: string; args: Rec; at: number }> = [];
  const delays: Record<string, number> = {};
  const failures: Record<string, Array<string | null>> = {};
  const answers: Record<string, unknown[]> = {};

  // Argument keys per command, in the order the back end reads them; "?" marks "or null".
  const keys: Record<string, string[]> = {
    get_settings: [], update_settings: ['settings'], set_device_name: ['name'], get_device_info: [],
    get_device_presence_info: [], send_text: ['deviceId', 'text'], get_devices: [], refresh_devices_now: [],
    trigger_discovery: [], announce_offline: [], toggle_favorite: ['deviceId'],
    update_device_alias: ['deviceId', 'alias'], delete_device: ['deviceId'], restore_forgotten_devices: [],
    get_chat_history: ['deviceId'], get_all_history: [], get_history_page: ['offset', 'limit', 'query?'],
    search_history: ['query'], delete_message: ['messageId'], clear_history: ['deviceId'], clear_all_history: [],
    open_file_location: ['filePath'], save_text_document: ['filePath', 'text'], pause_transfer: ['messageId'],
    resume_transfer: ['messageId'], cancel_transfer: ['messageId'], retry_transfer: ['messageId'],
    send_files: ['deviceId', 'filePaths', 'preparedMessageIds?'], predeclare_send_files: ['deviceId', 'files'],
    check_for_updates: [],
  };
  const presence = () => ({ device_id: data.settings.device_id, device_name: data.settings.device_name, ip: '192.168.1.10', port: data.settings.transfer_port });

  let sent = 0;
  const setStatus = (id: unknown, status: string) => {
    const found = allMessages().find((m) => m.message_id === id);
    if (!found) throw 'Transfer not found';
    found.status = status;
    if (status !== 'transferring') found.speed = null;
    return null;
  };
  const active = (m: Rec) => m.file_type !== 'text' && ['pending', 'transferring', 'paused'].includes(String(m.status));
  const allMessages = () => [...Object.values(data.chats).flat(), ...data.history];

  const commands: Record<string, Handler> = {
    get_settings: () => data.settings,
    update_settings: (a) => {
      data.settings = clone(a.settings as Rec);
      return null;
    },
    get_devices: () => data.devices,
    get_device_presence_info: () => presence(),
    refresh_devices_now: () => data.devices,
    trigger_discovery: () => data.devices,
    restore_forgotten_devices: () => null,
    delete_device: (a) => {
      const id = a.deviceId;
      if ((data.chats[String(id)] ?? []).some(active)) throw '传输中的文件不能直接删除，请先取消或等待完成';
      data.devices = data.devices.filter((d) => d.device_id !== id);
      delete data.chats[String(id)];
      return null;
    },
    get_chat_history: (a) => data.chats[String(a.deviceId)] ?? [],
    get_history_page: (a) => {
      const query = typeof a.query === 'string' ? a.query.toLowerCase() : '';
      const all = allMessages()
        .filter((m) => !query || String(m.file_name).toLowerCase().includes(query))
        .sort((x, y) => Number(y.timestamp) - Number(x.timestamp));
      const offset = Number(a.offset);
      const limit = Number(a.limit);
      const sent = all.filter((m) => m.direction === 'send').length;
      return {
        messages: all.slice(offset, offset + limit),
        total_count: all.length,
        sent_count: sent,
        received_count: all.length - sent,
        total_size: all.reduce((sum, m) => sum + (m.file_type === 'text' ? 0 : Number(m.file_size)), 0),
        has_more: offset + limit < all.length,
      };
    },
    clear_all_history: () => {
      if (allMessages().some(active)) throw '传输中的文件不能直接删除，请先取消或等待完成';
      data.chats = {};
      data.history = [];
      return null;
    },
    clear_history: (a) => {
      delete data.chats[String(a.deviceId)];
      return null;
    },
    // Sends land in the device's chat like the back end's stored messages; one id counter for both.
    send_text: (a) => {
      sent += 1;
      const id = `sent-${sent}`;
      const list = (data.chats[String(a.deviceId)] ??= []);
      list.push({
        message_id: id, device_id: a.deviceId, file_id: id, file_name: a.text, file_size: String(a.text).length,
        file_type: 'text', direction: 'send', status: 'pending', timestamp: Date.now(), thumbnail: null, progress: 0,
        speed: null, error: null, file_path: null,
      });
      return id;
    },
    send_files: (a) => {
      const list = (data.chats[String(a.deviceId)] ??= []);
      return (a.filePaths as string[]).map((path) => {
        sent += 1;
        const id = `sent-${sent}`;
        list.push({
          message_id: id, device_id: a.deviceId, file_id: id, file_name: path.split('/').pop(), file_size: 1000,
          file_type: 'other', direction: 'send', status: 'pending', timestamp: Date.now(), thumbnail: null, progress: 0,
          speed: null, error: null, file_path: path,
        });
        return [id, id];
      });
    },
    delete_message: () => null,
    update_device_alias: () => null,
    pause_transfer: (a) => setStatus(a.messageId, 'paused'),
    resume_transfer: (a) => setStatus(a.messageId, 'transferring'),
    cancel_transfer: (a) => setStatus(a.messageId, 'canceled'),
    retry_transfer: (a) => setStatus(a.messageId, 'pending'),
    open_file_location: () => null,
    check_for_updates: () => ({ current_version: '1.1.2', latest_version: '1.1.2', published_at: null, download_page: null, update_available: false }),
    'host:dialog.open': () => '/home/user/Received',
    'host:dialog.save': () => null,
    'host:shell.open': () => null,
    'host:window.is_maximized': () => win.maximized,
    'host:window.is_fullscreen': () => win.fullscreen,
    'host:window.outer_position': () => {
      if (win.positionFails) throw 'Window position is not available';
      return { x: win.x, y: win.y };
    },
    'host:window.inner_size': () => ({ width: Math.round(win.width * win.scale), height: Math.round(win.height * win.scale) }),
    'host:window.outer_size': () => ({ width: Math.round(win.width * win.scale) + frame, height: Math.round(win.height * win.scale) + frame }),
    'host:window.scale_factor': () => win.scale,
    'host:window.current_monitor': () => monitor,
    'host:window.set_size': (a) => {
      win.width = Number(a.width);
      win.height = Number(a.height);
      return null;
    },
    'host:window.set_min_size': (a) => {
      win.minWidth = Number(a.width);
      win.minHeight = Number(a.height);
      return null;
    },
    'host:window.set_position': (a) => {
      win.x = Number(a.x);
      win.y = Number(a.y);
      return null;
    },
    'host:window.set_resizable': (a) => {
      win.resizable = Boolean(a.resizable);
      return null;
    },
  };

  function checkArgs(call: string, args: Rec): string | null {
    for (const entry of keys[call] ?? []) {
      const optional = entry.endsWith('?');
      const key = optional ? entry.slice(0, -1) : entry;
      if (!(key in args)) {
        if (optional) continue;
        return `invalid args \`${key}\` for command \`${call}\`: command ${call} missing required key ${key}`;
      }
    }
    return null;
  }

  function answer(call: string, args: Rec): { ok: true; value: unknown } | { ok: false; error: string } {
    if (!(call in commands) && !(call in keys)) return { ok: false, error: `Command ${call} not found` };
    const refused = checkArgs(call, args);
    if (refused) return { ok: false, error: refused };
    const failure = failures[call]?.shift();
    if (failure !== undefined && failure !== null) return { ok: false, error: failure };
    const scripted = answers[call];
    if (scripted && scripted.length) return { ok: true, value: clone(scripted.shift()) };
    const run = commands[call];
    if (!run) return { ok: true, value: null };
    try {
      const value = run(args);
      return { ok: true, value: value === undefined ? null : clone(value) };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  }

  // A call that names the answer the page holds is answered as the back end does: the tag stays
  // while the answer is unchanged and "same" answers the page's own tag; against an answer of
  // the last few that the page names, the entries kept from its start (some replaced) and the
  // new ones after them; otherwise the whole answer.
  let tags = 0;
  const tagHeld = new Map<string, Array<{ tag: string; texts: string[] }>>();
  const tagged = (key: string, known: string, reply: ReturnType<typeof answer>) => {
    if (!reply.ok) return reply;
    if (!Array.isArray(reply.value)) return { ok: true, changes: { tag: `mock.${(tags += 1)}`, value: reply.value } };
    const value = reply.value as Rec[];
    const texts = value.map((entry) => JSON.stringify(entry));
    const held = tagHeld.get(key) ?? [];
    const newest = held[0];
    const unchanged = newest && newest.texts.length === texts.length && newest.texts.every((text, i) => text === texts[i]);
    const tag = unchanged ? newest.tag : `mock.${(tags += 1)}`;
    if (!unchanged) tagHeld.set(key, [{ tag, texts }, ...held].slice(0, 3));
    if (known === tag) return { ok: true, changes: { tag, same: true } };
    const base = held.find((entry) => entry.tag === known);
    if (!base) return { ok: true, changes: { tag, value } };
    const id = (text: string) => (JSON.parse(text) as Rec).message_id;
    let keep = 0;
    while (keep < base.texts.length && keep < texts.length && id(base.texts[keep]) === id(texts[keep])) keep += 1;
    const replace: Array<[number, Rec]> = [];
    for (let i = 0; i < keep; i += 1) if (base.texts[i] !== texts[i]) replace.push([i, value[i]]);
    return { ok: true, changes: { tag, base: known, keep, replace, tail: value.slice(keep) } };
  };

  const handler = {
    postMessage(message: { call: string; args: Rec; known?: string }) {
      const call = message.call;
      const args = clone(message.args ?? {});
      calls.push({ call, args, at: Date.now() });
      const delay = delays[call] ?? 0;
      const known = typeof message.known === 'string' ? message.known : null;
      const key = `${call}\n${JSON.stringify(args)}`;
      return new Promise((resolve) => {
        // The timer is looked up now, not at install, so that a fake clock drives it.
        const settle = () => resolve(known !== null ? tagged(key, known, answer(call, args)) : answer(call, args));
        if (delay > 0) window.setTimeout(settle, delay);
        else queueMicrotask(settle);
      });
    },
  };
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { skiffdrop: handler } }, configurable: true });

  // The browser notification interface, recorded as "notification" calls.
  const notifications = { permission: seed.notificationPermission ?? 'default' };
  class FakeNotification {
    static get permission() {
      return notifications.permission;
    }
    static requestPermission() {
      calls.push({ call: 'notification.requestPermission', args: {}, at: Date.now() });
      return Promise.resolve(notifications.permission);
    }
    constructor(title: string, options: { body?: string } = {}) {
      calls.push({ call: 'notification', args: { title, body: options.body }, at: Date.now() });
    }
  }
  Object.defineProperty(window, 'Notification', { value: FakeNotification, configurable: true, writable: true });

  // The Android host's bridge: every method call is recorded as "android.<method>" with its arguments.
  if (seed.android) {
    const android = seed.android;
    let shared = android.sharedFiles ?? null;
    const record = (name: string, result: (...args: unknown[]) => unknown = () => undefined) =>
      (...args: unknown[]) => {
        calls.push({ call: `android.${name}`, args: { args: clone(args) }, at: Date.now() });
        return result(...args);
      };
    const bridge: Record<string, unknown> = {
      setPresenceInfo: record('setPresenceInfo'),
      takeSharedFiles: record('takeSharedFiles', () => {
        const value = shared;
        shared = null;
        return value;
      }),
      publishReceivedFile: record('publishReceivedFile', () => android.publishAnswer ?? '{"ok":true}'),
      setTransferPerformanceMode: record('setTransferPerformanceMode'),
      setColorScheme: record('setColorScheme'),
      setLanguage: record('setLanguage'),
      showNotification: record('showNotification'),
      openExternalUrl: record('openExternalUrl', () => android.opensExternally ?? true),
      pickImages: record('pickImages'),
      pickFolder: record('pickFolder'),
      pickFiles: record('pickFiles'),
      pickReceiveDirectory: record('pickReceiveDirectory'),
      copyText: record('copyText', () => true),
      showKeyboard: record('showKeyboard'),
    };
    for (const name of android.missing ?? []) delete bridge[name];
    Object.defineProperty(window, 'SkiffdropAndroid', { value: bridge, configurable: true });
  }

  (window as unknown as { __mock: unknown }).__mock = {
    data,
    win,
    calls,
    callsOf: (name: string) => calls.filter((c) => c.call === name),
    clearCalls: () => calls.splice(0, calls.length),
    setDelay: (name: string, ms: number) => {
      delays[name] = ms;
    },
    // Each entry answers one call: a text fails it, null lets it through.
    fail: (name: string, ...texts: Array<string | null>) => {
      failures[name] = [...(failures[name] ?? []), ...texts];
    },
    answerNext: (name: string, ...values: unknown[]) => {
      answers[name] = [...(answers[name] ?? []), ...values];
    },
    setMonitor: (value: Rec | null) => {
      monitor = value;
    },
    emit: (name: string, payload: unknown) => {
      window.__skiffdropHost?.emit(name, JSON.stringify(payload ?? null));
    },
    // A file drag as the window shell reports it: positions in physical pixels of the view,
    // paths with the enter and the drop only, a leave without payload.
    drag: (kind: 'enter' | 'over' | 'drop' | 'leave', at?: { x: number; y: number }, paths: string[] = []) => {
      const position = { x: Math.round(at?.x ?? 0), y: Math.round(at?.y ?? 0) };
      const payload = kind === 'leave' ? null : kind === 'over' ? { position } : { paths, position };
      window.__skiffdropHost?.emit(`drag-${kind}`, JSON.stringify(payload));
    },
    // A page event of the Android host.
    androidEvent: (name: string, detail: unknown) => {
      window.dispatchEvent(new CustomEvent(name, { detail }));
    },
    setNotificationPermission: (value: 'default' | 'granted' | 'denied') => {
      notifications.permission = value;
    },
  };
}
