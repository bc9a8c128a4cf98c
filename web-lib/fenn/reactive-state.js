// Observable state: keys are plain properties; listeners of a key run once
// on a microtask after one or more changes, with the keys that changed.
export class ReactiveState {
  constructor(initial = {}) {
    const values = { ...initial };
    const listeners = new Map();
    let pending = new Set();
    let scheduled = false;

    const flush = () => {
      scheduled = false;
      const changed = [...pending];
      pending = new Set();
      const called = new Set();
      for (const key of changed) {
        for (const fn of listeners.get(key) || []) {
          if (called.has(fn)) continue;
          called.add(fn);
          try {
            fn(changed, proxy);
          } catch (err) {
            console.error('ReactiveState listener failed:', err);
          }
        }
      }
    };

    const api = {
      on(key, fn) {
        if (!listeners.has(key)) listeners.set(key, []);
        listeners.get(key).push(fn);
        return () => {
          const list = listeners.get(key) || [];
          const i = list.indexOf(fn);
          if (i >= 0) list.splice(i, 1);
        };
      },
    };

    const proxy = new Proxy(values, {
      get(target, key) {
        if (key in api) return api[key];
        return target[key];
      },
      set(target, key, value) {
        if (key in api) return false;
        if (Object.is(target[key], value) && key in target) return true;
        target[key] = value;
        pending.add(key);
        if (!scheduled) {
          scheduled = true;
          queueMicrotask(flush);
        }
        return true;
      },
    });
    return proxy;
  }
}
