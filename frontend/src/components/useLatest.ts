import { useLayoutEffect, useRef } from 'react';

// The newest value of a render, for callbacks and effects that must read it without running
// again when it changes. It is written once the render is committed, before any effect reads it.
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
