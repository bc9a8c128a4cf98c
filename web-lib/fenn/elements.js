// Element builder: `elements.div.className('x').onClick(fn)('text', child)`
// describes an element; `.build(document)` makes it.
//
// - `name(value)` sets an attribute, camelCase names in kebab case
//   (`dataId` is `data-id`, `className` is `class`); true gives an empty
//   attribute, false, null and undefined none.
// - `text(value)` / `textContent(value)` set the text; it is never parsed.
// - `prop(name, value)` sets a property of the built element.
// - `onX(fn)` adds a listener for the event `x`.
// - `name.bindState(fn, keys)` sets `name` to `fn(state)` now and whenever
//   one of `keys` changes; the state is the one of the nearest `.context(c)`
//   around the builder (`c._state`).
// - Calling the builder with texts, builders or nodes appends children.
const SVG_NS = 'http://www.w3.org/2000/svg';
const SVG_TAGS = new Set(['svg', 'path', 'circle', 'line', 'rect', 'g', 'polyline', 'polygon']);

function attrName(name) {
  if (name === 'className') return 'class';
  if (name === 'htmlFor') return 'for';
  if (name === 'viewBox') return 'viewBox';
  return name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

function applySetting(el, kind, name, value) {
  if (kind === 'text') {
    el.textContent = value == null ? '' : String(value);
  } else if (kind === 'prop') {
    el[name] = value;
  } else {
    const attr = attrName(name);
    if (value === false || value === null || value === undefined) el.removeAttribute(attr);
    else el.setAttribute(attr, value === true ? '' : String(value));
  }
}

function makeBuilder(tag) {
  const spec = { tag, settings: [], listeners: [], bindings: [], children: [], context: null };
  let proxy;
  const call = (...children) => {
    for (const c of children.flat()) {
      if (c !== null && c !== undefined && c !== false) spec.children.push(c);
    }
    return proxy;
  };
  const settingFor = (kind, name) => {
    const set = (value) => {
      spec.settings.push({ kind, name, value });
      return proxy;
    };
    set.bindState = (fn, keys = []) => {
      spec.bindings.push({ kind, name, fn, keys });
      return proxy;
    };
    return set;
  };
  proxy = new Proxy(call, {
    get(_target, key) {
      if (typeof key !== 'string') return undefined;
      if (key === '__isBuilder') return true;
      if (key === '__spec') return spec;
      if (key === 'build') return (doc = document, state = null) => buildSpec(spec, doc, state);
      if (key === 'context') return (c) => { spec.context = c; return proxy; };
      if (key === 'prop') return (name, value) => { spec.settings.push({ kind: 'prop', name, value }); return proxy; };
      if (key === 'text' || key === 'textContent') return settingFor('text', key);
      if (/^on[A-Z]/.test(key)) {
        return (fn) => { spec.listeners.push({ type: key.slice(2).toLowerCase(), fn }); return proxy; };
      }
      return settingFor('attr', key);
    },
    apply(_target, _this, args) {
      return call(...args);
    },
  });
  return proxy;
}

function buildSpec(spec, doc, outerState) {
  const el = SVG_TAGS.has(spec.tag) ? doc.createElementNS(SVG_NS, spec.tag) : doc.createElement(spec.tag);
  const state = spec.context ? spec.context._state : outerState;
  for (const s of spec.settings) applySetting(el, s.kind, s.name, s.value);
  for (const l of spec.listeners) el.addEventListener(l.type, l.fn);
  for (const b of spec.bindings) {
    if (!state) throw new Error(`binding of ${b.name} on <${spec.tag}> has no state`);
    const apply = () => applySetting(el, b.kind, b.name, b.fn(state));
    apply();
    for (const key of b.keys) state.on(key, apply);
  }
  for (const c of spec.children) {
    if (typeof c === 'string' || typeof c === 'number') el.appendChild(doc.createTextNode(String(c)));
    else if (c && c.__isBuilder) el.appendChild(buildSpec(c.__spec, doc, state));
    else if (c instanceof Node) el.appendChild(c);
  }
  return el;
}

export const elements = new Proxy({}, {
  get(_target, tag) {
    if (typeof tag !== 'string') return undefined;
    return makeBuilder(tag);
  },
});
