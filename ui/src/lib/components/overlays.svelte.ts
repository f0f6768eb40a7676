// Everything that floats above the views: one context menu, one confirmation, one prompt and a
// stack of notices. Views call the store; OverlayHost draws it.

export interface MenuSlider {
  min: number;
  max: number;
  step: number;
  value: number;
  format: (value: number) => string;
  onchange: (value: number) => void;
}

export interface MenuEntry {
  label: string;
  icon?: string;
  swatch?: string;
  detail?: string;
  keys?: string;
  checked?: boolean;
  disabled?: boolean;
  reason?: string;
  danger?: boolean;
  action?: () => void;
  slider?: MenuSlider;
}

export type MenuItem = 'separator' | MenuEntry;

export interface Menu {
  x: number;
  y: number;
  items: MenuItem[];
  anchor?: HTMLElement;
}

export interface ConfirmOptions {
  title: string;
  body: string;
  confirm: string;
  danger?: boolean;
}

export interface PromptOptions {
  title: string;
  label: string;
  value?: string;
  hint?: string;
  maxlength?: number;
  confirm: string;
  danger?: boolean;
  allowEmpty?: boolean;
}

export type NoticeKind = 'danger' | 'success' | 'info';

export interface Notice {
  id: number;
  text: string;
  kind: NoticeKind;
  action?: { label: string; run: () => void };
}

export class Overlays {
  menu = $state.raw<Menu | null>(null);
  confirmation = $state.raw<(ConfirmOptions & { resolve: (yes: boolean) => void }) | null>(null);
  prompting = $state.raw<(PromptOptions & { resolve: (text: string | null) => void }) | null>(null);
  notices = $state.raw<Notice[]>([]);
  nextNotice = 1;

  openMenu(event: MouseEvent, items: MenuItem[]) {
    event.preventDefault();
    this.menu = { x: event.clientX, y: event.clientY, items };
  }

  openMenuAt(element: HTMLElement, items: MenuItem[]) {
    const box = element.getBoundingClientRect();
    this.menu = { x: box.left, y: box.bottom + 4, items, anchor: element };
  }

  closeMenu() {
    const anchor = this.menu?.anchor;
    this.menu = null;
    anchor?.focus();
  }

  /** Closes without moving the focus (outside press, blur, resize). */
  dropMenu() {
    this.menu = null;
  }

  ask(options: ConfirmOptions): Promise<boolean> {
    this.confirmation?.resolve(false);
    return new Promise((resolve) => {
      this.confirmation = { ...options, resolve };
    });
  }

  answer(yes: boolean) {
    const open = this.confirmation;
    this.confirmation = null;
    open?.resolve(yes);
  }

  prompt(options: PromptOptions): Promise<string | null> {
    this.prompting?.resolve(null);
    return new Promise((resolve) => {
      this.prompting = { ...options, resolve };
    });
  }

  submit(text: string | null) {
    const open = this.prompting;
    this.prompting = null;
    open?.resolve(text === null ? null : text.trim());
  }

  notify(text: string, kind: NoticeKind = 'danger', action?: Notice['action']): number {
    const id = this.nextNotice++;
    this.notices = [...this.notices, { id, text, kind, action }];
    setTimeout(() => this.dismiss(id), kind === 'danger' || action ? 7000 : 4000);
    return id;
  }

  dismiss(id: number) {
    this.notices = this.notices.filter((n) => n.id !== id);
  }
}

export const overlays = new Overlays();
