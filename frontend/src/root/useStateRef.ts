import { useCallback, useRef, useState } from 'react';

// State that both renders and must be read at once by callbacks started earlier: the setter
// writes the ref first, so a callback never sees the value of the last redraw.
export function useStateRef<T>(initial: T | (() => T)): [T, { readonly current: T }, (next: T) => void] {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, ref, set];
}
