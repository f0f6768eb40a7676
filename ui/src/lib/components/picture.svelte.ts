// A picture stored as an instance file (avatars, custom emoji), as an object URL that follows
// its inputs: new inputs drop the old picture at once, a late answer for old inputs is ignored,
// and a failed load leaves no picture.
import { fileUrl } from '../bridge/files';
import type { Id } from '../bridge/json';

export function picture(inputs: () => { instance: Id | null | undefined; file: Id | null | undefined }, type = 'image/webp'): { readonly src: string | null } {
  let src = $state<string | null>(null);
  $effect(() => {
    const { instance, file } = inputs();
    src = null;
    if (file == null || instance == null) return;
    let current = true;
    fileUrl(instance, file, type).then(
      (url) => {
        if (current) src = url;
      },
      () => {}
    );
    return () => {
      current = false;
    };
  });
  return {
    get src() {
      return src;
    }
  };
}
