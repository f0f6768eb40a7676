// The shared tooltip: one element for the whole page, shown after 450 ms on hover (at once when
// one is already showing, or on keyboard focus), placed beside its element and kept on screen.
import { formatKeys } from './keys';
import { placeTooltip, type Side } from './design';

export type TipArg = string | { text: string; keys?: string; side?: Side } | null | undefined;

const DELAY = 450;
let element: HTMLDivElement | null = null;
let owner: HTMLElement | null = null;
let pending: ReturnType<typeof setTimeout> | null = null;
// Leaving one control and entering the next fires leave before enter; a tooltip hidden this
// recently still counts as showing, so moving along a toolbar needs no second wait.
const HANDOVER_MS = 150;
let hiddenAt = -Infinity;

function tipElement(): HTMLDivElement {
  if (!element) {
    element = document.createElement('div');
    element.className = 'korvane-tip';
    element.setAttribute('role', 'tooltip');
    element.dataset.open = 'false';
    document.body.appendChild(element);
  }
  return element;
}

function normalise(arg: TipArg) {
  if (!arg) return null;
  return typeof arg === 'string' ? { text: arg, side: 'bottom' as Side } : { side: 'bottom' as Side, ...arg };
}

function cancel() {
  if (pending) clearTimeout(pending);
  pending = null;
}

function hide(node: HTMLElement) {
  if (owner === node && element) {
    element.dataset.open = 'false';
    owner = null;
    hiddenAt = performance.now();
  }
}

function show(node: HTMLElement, arg: ReturnType<typeof normalise>) {
  if (!arg) return;
  const tip = tipElement();
  tip.replaceChildren(document.createTextNode(arg.text));
  if (arg.keys) {
    const keys = document.createElement('span');
    keys.className = 'keys';
    for (const cap of formatKeys(arg.keys)) {
      const kbd = document.createElement('kbd');
      kbd.textContent = cap;
      keys.appendChild(kbd);
    }
    tip.appendChild(keys);
  }
  owner = node;
  tip.dataset.open = 'true';
  const e = node.getBoundingClientRect();
  const t = tip.getBoundingClientRect();
  const pos = placeTooltip(e, t, window.innerWidth, window.innerHeight, arg.side);
  tip.style.left = `${pos.x}px`;
  tip.style.top = `${pos.y}px`;
}

function showing() {
  return element?.dataset.open === 'true' || performance.now() - hiddenAt < HANDOVER_MS;
}

/** Pointing at an element shows its tip after the delay, at once while another one shows. */
function pointAt(node: HTMLElement, arg: ReturnType<typeof normalise>) {
  cancel();
  if (!arg) return;
  if (showing()) show(node, arg);
  else
    pending = setTimeout(() => {
      pending = null;
      show(node, arg);
    }, DELAY);
}

/** Keyboard focus shows the tip at once. */
function focusOn(node: HTMLElement, arg: ReturnType<typeof normalise>) {
  if (arg && node.matches(':focus-visible')) {
    cancel();
    show(node, arg);
  }
}

function listen(target: HTMLElement, handlers: Record<string, (event: Event) => void>): () => void {
  for (const [name, fn] of Object.entries(handlers)) target.addEventListener(name, fn);
  return () => {
    for (const [name, fn] of Object.entries(handlers)) target.removeEventListener(name, fn);
  };
}

export function tip(node: HTMLElement, initial: TipArg) {
  let arg = normalise(initial);
  const leave = () => {
    cancel();
    hide(node);
  };
  const stop = listen(node, {
    pointerenter: () => pointAt(node, arg),
    pointerleave: leave,
    pointerdown: leave,
    focus: () => focusOn(node, arg),
    blur: leave
  });
  return {
    update(next: TipArg) {
      arg = normalise(next);
      hide(node);
    },
    destroy() {
      leave();
      stop();
    }
  };
}

/**
 * Tooltips for many elements at once: every descendant with a `data-tip` text gets one, through
 * a few listeners on the container instead of listeners on each element.
 */
export function tips(container: HTMLElement) {
  let current: HTMLElement | null = null;
  const target = (event: Event) => (event.target as Element | null)?.closest?.<HTMLElement>('[data-tip]') ?? null;
  const enter = (event: Event, focus: boolean) => {
    const el = target(event);
    if (!el || !container.contains(el) || el === current) return;
    if (current) hide(current);
    current = el;
    const arg = normalise(el.dataset.tip);
    if (focus) focusOn(el, arg);
    else pointAt(el, arg);
  };
  const leave = (event: Event) => {
    const el = target(event);
    const next = (event as PointerEvent | FocusEvent).relatedTarget as Node | null;
    if (!el || el !== current || (next && el.contains(next))) return;
    cancel();
    hide(el);
    current = null;
  };
  const drop = () => {
    cancel();
    if (current) hide(current);
    current = null;
  };
  const stop = listen(container, {
    pointerover: (e) => enter(e, false),
    pointerout: leave,
    focusin: (e) => enter(e, true),
    focusout: leave,
    pointerdown: drop
  });
  return {
    destroy() {
      drop();
      stop();
    }
  };
}
