// The shared tooltip: one element for the whole page, shown after 450 ms on hover (at once when
// one is already showing, or on keyboard focus), placed beside its element and kept on screen.
import { formatKeys } from '../keys';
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

export function tip(node: HTMLElement, initial: TipArg) {
  let arg = normalise(initial);
  const enter = () => {
    cancel();
    if (!arg) return;
    if (showing()) show(node, arg);
    else pending = setTimeout(() => {
      pending = null;
      show(node, arg);
    }, DELAY);
  };
  const focus = () => {
    if (arg && node.matches(':focus-visible')) {
      cancel();
      show(node, arg);
    }
  };
  const leave = () => {
    cancel();
    hide(node);
  };
  node.addEventListener('pointerenter', enter);
  node.addEventListener('pointerleave', leave);
  node.addEventListener('pointerdown', leave);
  node.addEventListener('focus', focus);
  node.addEventListener('blur', leave);
  return {
    update(next: TipArg) {
      arg = normalise(next);
      hide(node);
    },
    destroy() {
      leave();
      node.removeEventListener('pointerenter', enter);
      node.removeEventListener('pointerleave', leave);
      node.removeEventListener('pointerdown', leave);
      node.removeEventListener('focus', focus);
      node.removeEventListener('blur', leave);
    }
  };
}
