import { useEffect, useRef, useState } from "preact/hooks";
import { store } from "./app";
import type { StoreState } from "./store";

// The store's current state; the component renders again when the selected part changes.
export function useStore<T>(select: (s: StoreState) => T): T {
  const [value, setValue] = useState(() => select(store.get()));
  const selectRef = useRef(select);
  selectRef.current = select;
  useEffect(() => {
    const check = () => setValue(() => selectRef.current(store.get()));
    check();
    return store.subscribe(check);
  }, []);
  return value;
}

// Runs `fn` now and every `ms` while the component is shown.
export function usePoll(fn: () => void, ms: number): void {
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    fnRef.current();
    const t = window.setInterval(() => fnRef.current(), ms);
    return () => window.clearInterval(t);
  }, [ms]);
}

// A flag that turns true and falls back to false after `ms` (the copied check mark).
export function useFlash(ms = 2000): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return [
    on,
    () => {
      setOn(true);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setOn(false), ms);
    },
  ];
}
