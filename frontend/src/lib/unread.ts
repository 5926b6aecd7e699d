// Unread counts per device and what they are counted against: every message the page has
// already seen, in an answer or an event, with the last status seen of it (also what a
// notification compares with). A device's first pass only records what is there, so messages
// stored before the page knew the device never count as unread.
import type { ChatMessage } from './types';
import { changedPlaces, entryAt, wholeOf, type AnswerView } from './answerSteps';

// Message id to the last status seen. A value is never changed: a change answers a new one that
// shares the bulk of the old. Changes go to a small layer over a base; the layer is folded into
// a new base only once it has grown to about twice the square root of the base, so that a
// message arriving costs about that much, not the count of every id seen.
export class KnownStatuses {
  private constructor(
    private readonly base: ReadonlyMap<string, string>,
    // A null status: the id was forgotten.
    private readonly layer: ReadonlyMap<string, string | null>,
  ) {}

  static readonly empty = new KnownStatuses(new Map(), new Map());

  get(id: string): string | undefined {
    const layered = this.layer.get(id);
    if (layered !== undefined) return layered ?? undefined;
    return this.base.get(id);
  }

  has(id: string): boolean {
    return this.get(id) !== undefined;
  }

  with(entries: Iterable<readonly [string, string | null]>): KnownStatuses {
    const layer = new Map(this.layer);
    for (const [id, status] of entries) layer.set(id, status);
    if (layer.size <= Math.max(32, 2 * Math.ceil(Math.sqrt(this.base.size)))) return new KnownStatuses(this.base, layer);
    const base = new Map(this.base);
    for (const [id, status] of layer) {
      if (status === null) base.delete(id);
      else base.set(id, status);
    }
    return new KnownStatuses(base, new Map());
  }
}

// A history answer as the pass takes it: a list, or a view of one made from an answer before it.
export type HistoryAnswer = readonly ChatMessage[] | AnswerView<ChatMessage>;

export interface UnreadState {
  counts: Record<string, number>;
  // New received messages that arrived by event since the device was last opened.
  live: Map<string, number>;
  // Devices that have had their first pass.
  baselineDone: Set<string>;
  // Message id to the last status seen.
  known: KnownStatuses;
  // Per device, the last history answer gone through: the next one made from it is gone through
  // at its changed places only (every other entry was recorded then, as it still stands).
  answered: Map<string, HistoryAnswer>;
}

export type UnreadAction =
  | { type: 'seen'; deviceId: string; messages: readonly ChatMessage[] }
  | { type: 'forgotten'; messageIds: readonly string[] }
  | { type: 'arrived'; message: ChatMessage; openDeviceId: string | undefined }
  | { type: 'pass-answered'; deviceId: string; answer: HistoryAnswer }
  | { type: 'pass-counted'; counts: ReadonlyArray<readonly [string, number]> }
  | { type: 'opened'; deviceId: string }
  | { type: 'cleared'; deviceId: string; messageIds: readonly string[] }
  | { type: 'removed'; deviceId: string; messageIds: readonly string[] };

export function initialUnreadState(): UnreadState {
  return { counts: {}, live: new Map(), baselineDone: new Set(), known: KnownStatuses.empty, answered: new Map() };
}

// The entries of a device's history answer not yet gone through: all of them, or, for an answer
// made from the one last gone through, those at its changed places.
function unseenEntries(state: UnreadState, deviceId: string, answer: HistoryAnswer): readonly ChatMessage[] {
  const earlier = state.answered.get(deviceId);
  const places = earlier ? changedPlaces(answer, earlier) : null;
  return places ? places.map((place) => entryAt(answer, place)) : wholeOf(answer);
}

function withAnswered(state: UnreadState, deviceId: string, answer: HistoryAnswer): UnreadState {
  return {
    ...state,
    known: remember(state.known, unseenEntries(state, deviceId, answer)),
    answered: new Map(state.answered).set(deviceId, answer),
  };
}

function withoutAnswered(answered: Map<string, HistoryAnswer>, deviceId: string) {
  if (!answered.has(deviceId)) return answered;
  const next = new Map(answered);
  next.delete(deviceId);
  return next;
}

// How an event's message stands against what was seen before it.
export function arrival(state: UnreadState, message: ChatMessage): { isNew: boolean; previousStatus: string | undefined } {
  return { isNew: !state.known.has(message.message_id), previousStatus: state.known.get(message.message_id) };
}

// The received messages of a pass's answer not seen before; none on the device's first pass or
// for the conversation that is open.
export function freshUnread(
  state: UnreadState,
  deviceId: string,
  answer: HistoryAnswer,
  openDeviceId: string | undefined,
): number {
  if (!state.baselineDone.has(deviceId) || deviceId === openDeviceId) return 0;
  return unseenEntries(state, deviceId, answer).filter((m) => !state.known.has(m.message_id) && m.direction === 'receive').length;
}

// A poll mostly brings what is known already: then the map stays as it is (no copy of every id).
function remember(known: KnownStatuses, messages: readonly ChatMessage[]): KnownStatuses {
  const changed = messages.filter((m) => known.get(m.message_id) !== m.status);
  if (changed.length === 0) return known;
  return known.with(changed.map((m) => [m.message_id, m.status] as const));
}

function forget(known: KnownStatuses, ids: readonly string[]): KnownStatuses {
  const gone = ids.filter((id) => known.has(id));
  if (gone.length === 0) return known;
  return known.with(gone.map((id) => [id, null] as const));
}

function withoutLive(live: Map<string, number>, deviceId: string): Map<string, number> {
  if (!live.has(deviceId)) return live;
  const next = new Map(live);
  next.delete(deviceId);
  return next;
}

export function reduceUnread(state: UnreadState, action: UnreadAction): UnreadState {
  switch (action.type) {
    case 'seen':
      return withAnswered(state, action.deviceId, action.messages);
    case 'forgotten':
      // A forgotten id may stand unchanged in an answer gone through: the next answers are gone through whole.
      return { ...state, known: forget(state.known, action.messageIds), answered: new Map() };
    case 'arrived': {
      const { message } = action;
      const { isNew } = arrival(state, message);
      const next = { ...state, known: remember(state.known, [message]) };
      if (!isNew || message.direction !== 'receive' || message.device_id === action.openDeviceId) return next;
      const live = (state.live.get(message.device_id) ?? 0) + 1;
      const entry = state.counts[message.device_id] ?? 0;
      return {
        ...next,
        live: new Map(state.live).set(message.device_id, live),
        counts: { ...state.counts, [message.device_id]: Math.max(entry, live) },
      };
    }
    case 'pass-answered':
      return {
        ...withAnswered(state, action.deviceId, action.answer),
        baselineDone: state.baselineDone.has(action.deviceId) ? state.baselineDone : new Set(state.baselineDone).add(action.deviceId),
      };
    case 'pass-counted': {
      const added = action.counts.filter(([, count]) => count > 0);
      if (added.length === 0) return state;
      const counts = { ...state.counts };
      for (const [deviceId, count] of added) counts[deviceId] = (counts[deviceId] ?? 0) + count;
      return { ...state, counts };
    }
    case 'opened': {
      const live = withoutLive(state.live, action.deviceId);
      if (!state.counts[action.deviceId]) return { ...state, live };
      return { ...state, live, counts: { ...state.counts, [action.deviceId]: 0 } };
    }
    case 'cleared':
      return {
        ...state,
        known: forget(state.known, action.messageIds),
        answered: withoutAnswered(state.answered, action.deviceId),
        live: withoutLive(state.live, action.deviceId),
        counts: { ...state.counts, [action.deviceId]: 0 },
      };
    case 'removed': {
      const counts = { ...state.counts };
      delete counts[action.deviceId];
      return {
        ...state,
        known: forget(state.known, action.messageIds),
        answered: withoutAnswered(state.answered, action.deviceId),
        live: withoutLive(state.live, action.deviceId),
        counts,
      };
    }
  }
}
