// The page's subscriptions to the core's events, and a promise one of them
// settles later.
import { useEffect, useRef } from 'preact/hooks';

// Subscribes once for the life of the view; a subscription that completes
// after the view went is ended at once. `onSettled` runs once the
// subscription is in place or has failed.
export function useSubscription(subscribe, handler, onFailure, onSettled) {
  const latest = useRef(handler);
  latest.current = handler;
  const failed = useRef(onFailure);
  failed.current = onFailure;
  useEffect(() => {
    let live = true;
    let stop = null;
    subscribe((payload) => live && latest.current(payload)).then((unlisten) => {
      if (live) stop = unlisten;
      else unlisten?.();
    }, (failure) => live && failed.current?.(failure)).finally(() => onSettled?.());
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

// A promise with its resolve function, settled later by a subscription.
export function settledLater() {
  let settle;
  const promise = new Promise((resolve) => { settle = resolve; });
  return { promise, settle };
}
