// State kept by a pure reducer that callbacks started earlier read at once (not after the next
// redraw), of which one slice renders: a dispatch that leaves the slice as it was redraws nothing.
//
// Actions dispatched "soon" wait for the end of the task that dispatched them (a run of back-end
// events comes as one script), and `gather` may make fewer of them, so that a burst is reduced
// and drawn as a whole; any other dispatch and every read takes the waiting ones first, in their
// order, so nothing ever sees the state without them.
import { useCallback, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

// Module-wide, so that the callbacks made with it stay the same from one redraw to the next.
const asTheyCame = <A,>(actions: A[]) => actions;

export function useStore<S, A, V>(
  reduce: (state: S, action: A) => S,
  initial: () => S,
  rendered: (state: S) => V,
  gather: (actions: A[]) => A[] = asTheyCame,
) {
  const [first] = useState(initial);
  const store = useRef(first);
  const waiting = useRef<A[]>([]);
  const [view, setView] = useState(() => rendered(first));
  const apply = useCallback(
    (actions: readonly A[]) => {
      const before = store.current;
      const after = actions.reduce(reduce, before);
      store.current = after;
      const shown = rendered(after);
      if (shown !== rendered(before)) setView(shown);
    },
    [reduce, rendered],
  );
  const takeWaiting = useCallback(() => {
    if (waiting.current.length === 0) return;
    const actions = waiting.current;
    waiting.current = [];
    apply(gather(actions));
  }, [apply, gather]);
  const dispatch = useCallback(
    (action: A) => {
      takeWaiting();
      apply([action]);
    },
    [takeWaiting, apply],
  );
  // The run is drawn before its task ends. Left to React's own scheduling it would wait for a
  // later task, and while the window program is busy the page paints in between: several runs
  // would then show in one frame, and the first of them could scroll past before any frame held it.
  const dispatchSoon = useCallback(
    (action: A) => {
      if (waiting.current.push(action) === 1) queueMicrotask(() => flushSync(takeWaiting));
    },
    [takeWaiting],
  );
  const read = useCallback(() => {
    takeWaiting();
    return store.current;
  }, [takeWaiting]);
  return [view, dispatch, read, dispatchSoon] as const;
}
