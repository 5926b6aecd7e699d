// State kept by a pure reducer that callbacks started earlier read at once (not after the next
// redraw), of which one slice renders: a dispatch that leaves the slice as it was redraws nothing.
import { useCallback, useRef, useState } from 'react';

export function useStore<S, A, V>(reduce: (state: S, action: A) => S, initial: () => S, rendered: (state: S) => V) {
  const [first] = useState(initial);
  const store = useRef(first);
  const [view, setView] = useState(() => rendered(first));
  const dispatch = useCallback(
    (action: A) => {
      const before = store.current;
      const after = reduce(before, action);
      store.current = after;
      const shown = rendered(after);
      if (shown !== rendered(before)) setView(shown);
    },
    [reduce, rendered],
  );
  const read = useCallback(() => store.current, []);
  return [view, dispatch, read] as const;
}
