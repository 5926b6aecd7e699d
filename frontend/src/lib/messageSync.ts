// The message lists of every device and the rules that keep them current: history answers,
// the back end's message events, and the user's own changes (placeholders, optimistic statuses,
// a local pause, clearing). One pure reducer owns them, so which of an event and a refresh wins,
// and when a local pause still shows, are decided here and nowhere else.
import type { ChatMessage } from './types';
import type { TransferAction } from '../components/MessageCard';
import {
  applyPausedOverride, editList, mergeProgress, placeholderPrefix, sameMessages, setOptimisticStatus,
  type ListEdit, type PauseMarks,
} from './messages';

export type Messages = Map<string, ChatMessage[]>;

export interface MessageEvent {
  kind: 'updated' | 'deleted';
  message: ChatMessage;
}

// Every value is replaced, never changed in place: the root renders `lists` as it stands.
export interface SyncState {
  lists: Messages;
  // Advanced by every change to a device's list, so that a history answer asked for before it is known as overtaken.
  revisions: Map<string, number>;
  // Devices with a history refresh under way, and those whose refresh must ask once more.
  refreshing: Set<string>;
  refreshAgain: Set<string>;
  // The events of a refresh's current round, replayed over its answer when the answer is applied overtaken.
  replay: Map<string, MessageEvent[]>;
  // Devices whose history has been loaded once: their conversation opens without a loading state.
  loaded: Set<string>;
  // Transfers paused here that show "paused" while the back end still reports them running
  // from before the press, with whether the back end has held the pause yet.
  paused: PauseMarks;
  // Per device, the last answer applied and what it made of the list and the pause marks: the
  // same answer again (the host hands back the very value while the history is unchanged) over
  // the list it made changes nothing and is not gone through again.
  applied: Map<string, AppliedAnswer>;
}

interface AppliedAnswer {
  answer: readonly ChatMessage[];
  list: readonly ChatMessage[];
  paused: PauseMarks;
}

export type SyncAction =
  | { type: 'event'; event: MessageEvent }
  | { type: 'events'; events: MessageEvent[] }
  | { type: 'refresh-started'; deviceId: string }
  | { type: 'refresh-asked'; deviceId: string }
  | { type: 'refresh-round'; deviceId: string }
  | { type: 'refresh-answered'; deviceId: string; answer: ChatMessage[]; replay: boolean; preparing: ReadonlySet<string> }
  | { type: 'refresh-done'; deviceId: string }
  | { type: 'refresh-ended'; deviceId: string }
  | { type: 'messages-added'; deviceId: string; messages: ChatMessage[] }
  | { type: 'messages-dropped'; deviceId: string; messageIds: readonly string[] }
  | { type: 'placeholders-dropped'; deviceId: string }
  | { type: 'transfer-action'; action: TransferAction; messageId: string; deviceId: string | null }
  | { type: 'pause-confirmed'; messageId: string }
  | { type: 'pause-failed'; messageId: string }
  | { type: 'cleared'; deviceId: string }
  | { type: 'device-removed'; deviceId: string };

// A refresh whose answer was overtaken asks again, but only a few times: while progress events
// keep coming it would never settle, so then the answer is applied and the events of its last
// round are replayed over it.
export const maxRefreshRounds = 3;

export function initialSyncState(): SyncState {
  return {
    lists: new Map(),
    revisions: new Map(),
    refreshing: new Set(),
    refreshAgain: new Set(),
    replay: new Map(),
    loaded: new Set(),
    paused: new Map(),
    applied: new Map(),
  };
}

export const revisionOf = (state: SyncState, deviceId: string) => state.revisions.get(deviceId) ?? 0;

export type RefreshVerdict = 'ask-again' | 'apply' | 'apply-and-replay';

// What a history answer asked for at `askedAt` does, in round `round` of its refresh.
export function refreshVerdict(state: SyncState, deviceId: string, askedAt: number, round: number): RefreshVerdict {
  if (revisionOf(state, deviceId) === askedAt) return 'apply';
  return round < maxRefreshRounds ? 'ask-again' : 'apply-and-replay';
}

// After an answer was applied: whether something asked for the refresh meanwhile.
export const refreshRunsAgain = (state: SyncState, deviceId: string, round: number) =>
  state.refreshAgain.has(deviceId) && round < maxRefreshRounds;

const withEntry = <K, V>(map: Map<K, V>, key: K, value: V) => new Map(map).set(key, value);
const withMember = <T>(set: Set<T>, value: T) => (set.has(value) ? set : new Set(set).add(value));
function without<T>(set: Set<T>, value: T): Set<T> {
  if (!set.has(value)) return set;
  const next = new Set(set);
  next.delete(value);
  return next;
}
function withoutKey<K, V>(map: Map<K, V>, key: K): Map<K, V> {
  if (!map.has(key)) return map;
  const next = new Map(map);
  next.delete(key);
  return next;
}

// Every local change to a device's list first marks it, so that a refresh under way asks again.
function bump(state: SyncState, deviceId: string): SyncState {
  return {
    ...state,
    revisions: withEntry(state.revisions, deviceId, revisionOf(state, deviceId) + 1),
    refreshAgain: state.refreshing.has(deviceId) ? withMember(state.refreshAgain, deviceId) : state.refreshAgain,
  };
}

const setList = (state: SyncState, deviceId: string, list: ChatMessage[]): SyncState => ({
  ...state,
  lists: withEntry(state.lists, deviceId, list),
});

const listOf = (state: SyncState, deviceId: string) => state.lists.get(deviceId) ?? [];

// The message as it is to show: a transfer paused here stays "paused" while older reports say
// it runs. A final status ends the local pause, and so does a run the back end reports after it
// held the pause.
function shownMessage(paused: PauseMarks, message: ChatMessage, current: ChatMessage | undefined): [ChatMessage, PauseMarks] {
  const mark = paused.get(message.message_id);
  if (!mark) return [message, paused];
  const next = new Map(paused);
  const shown = applyPausedOverride(message, next, current);
  return [shown, next.get(message.message_id) === mark ? paused : next];
}

// Events merge into each device's list as it stands (a list they create when there is none),
// one after another, on one copy of the list for all of them.
function mergeEvents(state: SyncState, events: readonly MessageEvent[]): SyncState {
  if (events.length === 0) return state;
  const edits = new Map<string, ListEdit>();
  let paused = state.paused;
  for (const { kind, message } of events) {
    let edit = edits.get(message.device_id);
    if (!edit) {
      edit = editList(state.lists.get(message.device_id));
      edits.set(message.device_id, edit);
    }
    if (kind === 'deleted') {
      edit.remove(message.message_id);
      continue;
    }
    const [shown, next] = shownMessage(paused, message, edit.find(message.message_id));
    paused = next;
    edit.merge(shown);
  }
  const lists = new Map(state.lists);
  for (const [deviceId, edit] of edits) lists.set(deviceId, edit.result());
  return { ...state, lists, paused };
}

// A run of the back end's events: each marks its device's list as changed (and joins the events
// replayed over a refresh's answer), then all of them merge.
function reduceEvents(state: SyncState, events: readonly MessageEvent[]): SyncState {
  let marked = state;
  for (const event of events) {
    const deviceId = event.message.device_id;
    const log = marked.replay.get(deviceId);
    marked = bump(marked, deviceId);
    if (log) marked = { ...marked, replay: withEntry(marked.replay, deviceId, [...log, event]) };
  }
  return mergeEvents(marked, events);
}

// Event actions dispatched one after another go as one run (any other action stays as it is, in its place).
export function gatherEvents(actions: readonly SyncAction[]): SyncAction[] {
  const gathered: SyncAction[] = [];
  for (const action of actions) {
    const last = gathered[gathered.length - 1];
    if (action.type !== 'event') gathered.push(action);
    else if (last?.type === 'events') last.events.push(action.event);
    else gathered.push({ type: 'events', events: [action.event] });
  }
  return gathered;
}

// Placeholders of a pick that the Android host is still preparing outlive the answers that lack them.
export function keepPreparing(
  current: readonly ChatMessage[],
  answered: readonly ChatMessage[],
  preparing: ReadonlySet<string>,
): ChatMessage[] {
  if (preparing.size === 0) return [];
  const ids = new Set(answered.map((m) => m.message_id));
  return current.filter((m) => preparing.has(m.message_id) && !ids.has(m.message_id));
}

// The answer becomes the list: each answered message merged into the entry it replaces; nothing
// else of the list survives but placeholders still being prepared. An answer equal to the list
// leaves the list as it is, so nothing redraws.
function applyAnswer(state: SyncState, deviceId: string, answer: ChatMessage[], preparing: ReadonlySet<string>): SyncState {
  const current = listOf(state, deviceId);
  const last = state.applied.get(deviceId);
  if (last && last.answer === answer && last.list === state.lists.get(deviceId) && last.paused === state.paused && preparing.size === 0) {
    return state;
  }
  const byId = new Map(current.map((m) => [m.message_id, m]));
  let paused = state.paused;
  const built = answer.map((m) => {
    const old = byId.get(m.message_id);
    const [shown, next] = shownMessage(paused, m, old);
    paused = next;
    return old ? mergeProgress(old, shown) : shown;
  });
  built.push(...keepPreparing(current, answer, preparing));
  const lists = sameMessages(built, current) ? state.lists : withEntry(state.lists, deviceId, built);
  const list = lists.get(deviceId) ?? built;
  return {
    ...state,
    lists,
    paused,
    loaded: withMember(state.loaded, deviceId),
    applied: withEntry(state.applied, deviceId, { answer, list, paused }),
  };
}

const optimisticStatus: Record<TransferAction, string | null> = {
  pause: 'paused',
  resume: 'transferring',
  cancel: 'canceled',
  retry: null,
};

export function reduceMessageSync(state: SyncState, action: SyncAction): SyncState {
  switch (action.type) {
    case 'event':
      return reduceEvents(state, [action.event]);
    case 'events':
      return reduceEvents(state, action.events);
    case 'refresh-started':
      return { ...state, refreshing: withMember(state.refreshing, action.deviceId) };
    case 'refresh-asked':
      return { ...state, refreshAgain: withMember(state.refreshAgain, action.deviceId) };
    case 'refresh-round':
      return {
        ...state,
        refreshAgain: without(state.refreshAgain, action.deviceId),
        replay: withEntry(state.replay, action.deviceId, []),
      };
    case 'refresh-answered': {
      const events = action.replay ? (state.replay.get(action.deviceId) ?? []) : [];
      return mergeEvents(applyAnswer(state, action.deviceId, action.answer, action.preparing), events);
    }
    case 'refresh-done':
      return { ...state, refreshAgain: without(state.refreshAgain, action.deviceId) };
    case 'refresh-ended':
      return {
        ...state,
        refreshing: without(state.refreshing, action.deviceId),
        replay: withoutKey(state.replay, action.deviceId),
      };
    case 'messages-added': {
      const marked = bump(state, action.deviceId);
      return setList(marked, action.deviceId, [...listOf(marked, action.deviceId), ...action.messages]);
    }
    case 'messages-dropped': {
      const ids = new Set(action.messageIds);
      const marked = bump(state, action.deviceId);
      return setList(marked, action.deviceId, listOf(marked, action.deviceId).filter((m) => !ids.has(m.message_id)));
    }
    case 'placeholders-dropped': {
      const marked = bump(state, action.deviceId);
      const kept = listOf(marked, action.deviceId).filter((m) => !m.message_id.startsWith(placeholderPrefix));
      return setList(marked, action.deviceId, kept);
    }
    case 'transfer-action': {
      const paused =
        action.action === 'pause' ? withEntry(state.paused, action.messageId, 'asked' as const) : withoutKey(state.paused, action.messageId);
      const status = optimisticStatus[action.action];
      const next = { ...state, paused };
      if (!status || !action.deviceId) return next;
      const marked = bump(next, action.deviceId);
      return setList(marked, action.deviceId, setOptimisticStatus(listOf(marked, action.deviceId), action.messageId, status));
    }
    case 'pause-confirmed':
      return state.paused.get(action.messageId) === 'asked'
        ? { ...state, paused: withEntry(state.paused, action.messageId, 'held' as const) }
        : state;
    case 'pause-failed':
      return { ...state, paused: withoutKey(state.paused, action.messageId) };
    case 'cleared': {
      const marked = bump(state, action.deviceId);
      return { ...setList(marked, action.deviceId, []), loaded: withMember(marked.loaded, action.deviceId) };
    }
    case 'device-removed': {
      const marked = bump(state, action.deviceId);
      return {
        ...marked,
        lists: withoutKey(marked.lists, action.deviceId),
        applied: withoutKey(marked.applied, action.deviceId),
        loaded: without(marked.loaded, action.deviceId),
      };
    }
  }
}
