// Draws a parsed message as DOM nodes. Every text from the message becomes a text node or an
// attribute value, never markup; links carry only the normalised URL. Building the nodes directly
// keeps huge or hostile messages cheap to show.
import type { Id } from './json';
import type { Block, Inline } from './markup';

export interface MarkupContext {
  /** The message's `mention_everyone`: "@everyone" is highlighted only when it counted. */
  everyone: boolean;
  /** "@" and the member's shown name, or the unknown label. */
  mentionName(user: Id): string;
  isMe(user: Id): boolean;
  showMember(user: Id): void;
  open(href: string): void;
  /** A custom emoji's node: its picture once loaded, else ":name:". */
  emoji(id: Id, name: string): Node;
}

const TAGS = { strong: 'strong', em: 'em', u: 'u', strike: 's' } as const;

function inline(parts: readonly Inline[], ctx: MarkupContext, into: Node): void {
  for (const part of parts) {
    switch (part.t) {
      case 'text':
        into.appendChild(document.createTextNode(part.v));
        break;
      case 'strong':
      case 'em':
      case 'u':
      case 'strike': {
        const el = document.createElement(TAGS[part.t]);
        inline(part.c, ctx, el);
        into.appendChild(el);
        break;
      }
      case 'code': {
        const el = document.createElement('code');
        el.className = 'inline';
        el.textContent = part.v;
        into.appendChild(el);
        break;
      }
      case 'link': {
        const a = document.createElement('a');
        a.href = part.href;
        a.title = part.href;
        a.rel = 'noopener noreferrer';
        const href = part.href;
        // One click opens this link's own address, and only that.
        a.addEventListener('click', (event) => {
          event.preventDefault();
          event.stopPropagation();
          ctx.open(href);
        });
        inline(part.c, ctx, a);
        into.appendChild(a);
        break;
      }
      case 'mention': {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = ctx.isMe(part.user) ? 'mention me' : 'mention';
        const name = document.createElement('bdi');
        name.textContent = ctx.mentionName(part.user);
        button.append('@', name);
        const user = part.user;
        button.addEventListener('click', () => ctx.showMember(user));
        into.appendChild(button);
        break;
      }
      case 'everyone': {
        if (ctx.everyone) {
          const span = document.createElement('span');
          span.className = 'mention me';
          span.textContent = '@everyone';
          into.appendChild(span);
        } else {
          into.appendChild(document.createTextNode('@everyone'));
        }
        break;
      }
      case 'emoji':
        into.appendChild(ctx.emoji(part.id, part.name));
        break;
    }
  }
}

function blocks(list: readonly Block[], ctx: MarkupContext, into: Node): void {
  for (const block of list) {
    if (block.t === 'text') {
      const p = document.createElement('p');
      inline(block.c, ctx, p);
      into.appendChild(p);
    } else if (block.t === 'quote') {
      const q = document.createElement('blockquote');
      blocks(block.c, ctx, q);
      into.appendChild(q);
    } else {
      const pre = document.createElement('pre');
      if (block.lang) pre.dataset.lang = block.lang;
      const code = document.createElement('code');
      code.textContent = block.v;
      pre.appendChild(code);
      into.appendChild(pre);
    }
  }
}

export function renderMarkup(list: readonly Block[], ctx: MarkupContext): DocumentFragment {
  const fragment = document.createDocumentFragment();
  blocks(list, ctx, fragment);
  return fragment;
}
