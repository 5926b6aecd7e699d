// How a long answer was made from one answered before it: the window shell answers a polled
// conversation as the changes since an answer the page holds, and the page rebuilds the whole
// answer from them (host.ts). Every entry of the new answer outside `changed` is the very entry
// of its base at the same place, so a reader that has gone through the base goes through the
// changed places only, and a poll costs what it brought, not the conversation's length.

interface Step {
  base: readonly unknown[];
  changed: readonly number[];
}

const steps = new WeakMap<readonly unknown[], Step>();

// A reader more answers behind than this goes through the whole answer. (A step's `changed`
// holds its replaced places and every place from its kept part on.)
const stepsFollowed = 8;

// A step holds its base, and the base's step its own base: the answer made last would hold every
// answer made before it. So the step of its answer `stepsFollowed` steps back is dropped: no
// reader follows it from this answer, and it holds no older one.
export function noteAnswerStep(value: readonly unknown[], base: readonly unknown[], changed: readonly number[]): void {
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
export function changedPlaces(value: readonly unknown[], earlier: readonly unknown[]): number[] | null {
  // The answers `earlier` was made from, each with the places changed on the way from it.
  const from = new Map<readonly unknown[], readonly number[]>();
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
