// How a long answer was made from one answered before it: the window shell answers a polled
// conversation as the changes since an answer the page holds, and the page rebuilds the whole
// answer from them (host.ts). Every entry of the new answer outside `changed` is the very entry
// of its base at the same place, so a reader that has gone through the base goes through the
// changed places only, and a poll costs what it brought, not the conversation's length.

// An answer as the steps know it: a whole list or a view of one (below).
type Answer = { readonly length: number };

interface Step {
  base: Answer;
  changed: readonly number[];
}

const steps = new WeakMap<Answer, Step>();

// A reader more answers behind than this goes through the whole answer. (A step's `changed`
// holds its replaced places and every place from its kept part on.)
const stepsFollowed = 8;

// A step holds its base, and the base's step its own base: the answer made last would hold every
// answer made before it. So the step of its answer `stepsFollowed` steps back is dropped: no
// reader follows it from this answer, and it holds no older one.
export function noteAnswerStep(value: Answer, base: Answer, changed: readonly number[]): void {
  steps.set(value, { base, changed });
  let at = base;
  for (let followed = 1; followed < stepsFollowed; followed += 1) {
    const step = steps.get(at);
    if (!step) return;
    at = step.base;
  }
  steps.delete(at);
}

// The places of `value` whose entries may differ from those at the same places of `earlier`
// (those beyond the end of `earlier` included), when both were made in a few steps from one
// answer (polls that overlap each name the answer they hold, so answers branch); none for
// `earlier` itself; null when that is not known.
export function changedPlaces(value: Answer, earlier: Answer): number[] | null {
  // The answers `earlier` was made from, each with the places changed on the way from it.
  const from = new Map<Answer, readonly number[]>();
  const theirs: number[] = [];
  for (let at = earlier, followed = 0; ; followed += 1) {
    from.set(at, [...theirs]);
    const step = steps.get(at);
    if (!step || followed === stepsFollowed) break;
    theirs.push(...step.changed);
    at = step.base;
  }
  const places = new Set<number>();
  for (let at = value, followed = 0; ; followed += 1) {
    const common = from.get(at);
    if (common) {
      for (const place of common) places.add(place);
      break;
    }
    const step = steps.get(at);
    if (!step || followed === stepsFollowed) return null;
    for (const place of step.changed) places.add(place);
    at = step.base;
  }
  for (let place = earlier.length; place < value.length; place += 1) places.add(place);
  return [...places].filter((place) => place < value.length).sort((a, b) => a - b);
}

// Views over a few steps before one is made whole: a read goes through each of them.
const viewsStacked = 8;

// An answer made from another without a copy of it: it holds its own entries (the replaced ones
// and those after the kept part) and reads every other from the answer it was made from. A
// reader that goes through the changed places only (the unread pass) never makes the whole list,
// so a poll that brings a few entries costs a few entries; `whole` makes the list, once, for
// readers that need all of it. After a few views in a row the next is made from a whole list,
// so that no read goes through many of them and none holds many answers before it.
export class AnswerView<T> {
  private base: readonly T[] | AnswerView<T> | null;
  private own: Map<number, T> | null;
  private made: readonly T[] | null = null;
  private readonly keep: number;
  private readonly stacked: number;

  private constructor(base: readonly T[] | AnswerView<T>, keep: number, own: Map<number, T>, readonly length: number) {
    this.base = base;
    this.keep = keep;
    this.own = own;
    this.stacked = base instanceof AnswerView && !base.made ? base.stacked + 1 : 1;
  }

  // The answer `base` becomes with its first `keep` entries kept, those of `replace` (all before
  // `keep`) replaced and `tail` after them; `changed` is told its changed places.
  static over<T>(
    base: readonly T[] | AnswerView<T>,
    keep: number,
    replace: ReadonlyArray<readonly [number, T]>,
    tail: readonly T[],
  ): AnswerView<T> {
    const from = base instanceof AnswerView && base.stacked >= viewsStacked ? base.whole() : base;
    const own = new Map<number, T>(replace);
    tail.forEach((entry, i) => own.set(keep + i, entry));
    const view = new AnswerView(from, keep, own, keep + tail.length);
    noteAnswerStep(view, from, [...replace.map(([place]) => place), ...tail.map((_, i) => keep + i)]);
    return view;
  }

  at(place: number): T {
    if (this.made) return this.made[place];
    if (this.own!.has(place)) return this.own!.get(place) as T;
    const base = this.base!;
    return base instanceof AnswerView ? base.at(place) : base[place];
  }

  // The whole list; the same list at every call. It stands as the view itself in the steps.
  whole(): readonly T[] {
    if (this.made) return this.made;
    const chain: AnswerView<T>[] = [];
    let at: readonly T[] | AnswerView<T> = this;
    while (at instanceof AnswerView && !at.made) {
      chain.push(at);
      at = at.base!;
    }
    const value = (at instanceof AnswerView ? at.made! : at).slice(0, chain.at(-1)!.keep);
    for (let i = chain.length - 1; i >= 0; i -= 1) {
      const view = chain[i];
      value.length = view.keep;
      for (const [place, entry] of view.own!) value[place] = entry;
    }
    this.made = value;
    this.base = null;
    this.own = null;
    noteAnswerStep(value, this, []);
    return value;
  }
}

// What an answer holds at `place`, and the whole list of it.
export const entryAt = <T>(answer: readonly T[] | AnswerView<T>, place: number): T =>
  answer instanceof AnswerView ? answer.at(place) : answer[place];
export const wholeOf = <T>(answer: readonly T[] | AnswerView<T>): readonly T[] =>
  answer instanceof AnswerView ? answer.whole() : answer;
