// The administration sheet's pages and which of them the user's permissions open.
import { translate } from '../i18n/i18n.svelte';
import { hasPermissions, permissionBits as P } from '../community/permissions';

export interface AdminPage {
  id: string;
  label: () => string;
  icon: string;
  perms: number[];
}

const page = (id: string, icon: string, perms: number[]): AdminPage => ({ id, label: () => translate(`admin.pages.${id}`), icon, perms });

export const adminPages: AdminPage[] = [
  page('server', 'settings', [P.MANAGE_SERVER]),
  page('uploads', 'up', [P.MANAGE_SERVER]),
  page('emojis', 'emoji', [P.MANAGE_EMOJIS]),
  page('sounds', 'sound', [P.MANAGE_SERVER]),
  page('members', 'user', [P.KICK_MEMBERS, P.BAN_MEMBERS, P.MANAGE_ROLES]),
  page('roles', 'roles', [P.MANAGE_ROLES]),
  page('invites', 'join', [P.CREATE_INVITES, P.MANAGE_INVITES]),
  page('files', 'file', [P.MANAGE_FILES]),
  page('bots', 'bot', [P.MANAGE_BOTS])
];

/** The pages whose permissions the open usable view holds at least one of; none without such a view. */
export function adminPagesAllowed(store: { usable: boolean; view: Record<string, unknown> | null }): AdminPage[] {
  if (!store.usable || !store.view) return [];
  const bits = store.view.permissions;
  return adminPages.filter((p) => p.perms.some((b) => hasPermissions(bits, b)));
}
