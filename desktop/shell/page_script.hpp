/*
 * Builds the script that links a page to the backend, as one text with the launch key filled in.
 * In the page, invoke sends a command and settles with the reply, listen fills a map that the
 * event function walks, and channel starts a reader that polls under its own id. The link and drag
 * handlers at the end send their commands through the same invoke. The key, the listener map and
 * the counters stay inside the closure; only the frozen host object and the event function go on
 * window.
 */
#pragma once

#include <string>
#include <string_view>

namespace korvane::desktop::shell {

// The host object the page finds as window.__KORVANE__, injected into the top frame of the
// app's own pages before any page script runs. Calls travel as same-origin POSTs to /__ipc/
// carrying the per-launch key; events arrive through __KORVANE_EVENT__(event, payloadText),
// called with the payload as a string argument (never as script text); byte channels from the
// backend are read from /__channel/<id>. Also the opener's link handling and the window drag
// regions.
inline std::string page_script(std::string_view key) {
  // A body that is neither string nor Uint8Array is sent as '{}', so callers stringify first. A
  // failed call throws {error} when the result header says error, else {refusal}. Events go to a
  // copy of the listener list, so a handler may unsubscribe meanwhile, and one that throws does
  // not stop the rest. A channel's reader starts at once, waits 500 ms after a failed fetch and
  // ends on a reply that is not ok; messages arriving with no handler set are dropped. A 5-byte
  // message at offset 0 puts the next length at 9.
  std::string s = R"JS((() => {
  const key = "@KEY@";
  const listeners = new Map();
  let next = 1;
  async function invoke(command, body, headers) {
    const h = { 'x-korvane-key': key };
    let payload = body;
    if (body instanceof Uint8Array) {
      h['x-korvane-raw'] = '1';
      h['x-korvane-headers'] = encodeURIComponent(JSON.stringify(headers || {}));
    } else {
      h['content-type'] = 'application/json';
      payload = typeof body === 'string' ? body : '{}';
    }
    const r = await fetch('/__ipc/' + encodeURIComponent(String(command)), { method: 'POST', headers: h, body: payload });
    const type = r.headers.get('content-type') || '';
    if (r.ok) return type.startsWith('application/octet-stream') ? r.arrayBuffer() : r.text();
    const text = await r.text();
    if (r.headers.get('x-korvane-result') === 'error') throw { error: text };
    throw { refusal: text };
  }
  function listen(event, handler) {
    const id = next++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => { listeners.delete(id); });
  }
  Object.defineProperty(window, '__KORVANE_EVENT__', {
    value: (event, payload) => {
      for (const l of Array.from(listeners.values())) {
        if (l.event !== event) continue;
        try { l.handler(payload); } catch (e) { console.error(e); }
      }
    },
  });
  // A byte channel from the backend: passed as a command argument it is written {"id": n};
  // each message reaches onmessage as an ArrayBuffer, in the order the backend sent it. Its
  // reader fetches batches of [u32 big-endian length][bytes] until the shell closes it.
  let nextChannel = 1;
  function channel(onmessage) {
    const id = nextChannel++;
    let handler = typeof onmessage === 'function' ? onmessage : null;
    const ch = { id };
    Object.defineProperty(ch, 'onmessage', { get: () => handler, set: (f) => { handler = typeof f === 'function' ? f : null; } });
    Object.defineProperty(ch, 'toJSON', { value: () => ({ id }) });
    (async () => {
      for (;;) {
        let buffer;
        try {
          const r = await fetch('/__channel/' + id, { method: 'POST', headers: { 'x-korvane-key': key } });
          if (!r.ok) return;
          buffer = await r.arrayBuffer();
        } catch {
          await new Promise((resolve) => setTimeout(resolve, 500));
          continue;
        }
        const view = new DataView(buffer);
        for (let at = 0; at + 4 <= buffer.byteLength; ) {
          const n = view.getUint32(at);
          const message = buffer.slice(at + 4, at + 4 + n);
          at += 4 + n;
          if (handler) try { handler(message); } catch (e) { console.error(e); }
        }
      }
    })();
    return ch;
  }
  Object.defineProperty(window, '__KORVANE__', { value: Object.freeze({ invoke, listen, channel }) });
  // The opener: a left click on a web, mail or phone link that would open a new window
  // (target _blank, Ctrl or Shift held) opens it outside, unless the page handled the click.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', JSON.stringify({ url: url.href })).catch(() => {});
  });
  // Window drag regions: a press of the first button on an element marked
  // data-korvane-drag-region, or in the mode "deep" anywhere inside it, moves the window;
  // the controls inside a region keep their clicks.
  window.addEventListener('mousedown', (e) => {
    if (e.defaultPrevented || e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-korvane-drag-region]');
    if (!region || (region !== e.target && region.getAttribute('data-korvane-drag-region') !== 'deep')) return;
    const control = e.target.closest('button, a[href], input, textarea, select, label, [role="button"], [role="switch"], [contenteditable]');
    if (control && region.contains(control)) return;
    e.preventDefault();
    invoke('plugin:window|start_dragging', '{}').catch(() => {});
  });
})();)JS";
  // The marker stands once in the script, in the declaration of key, so the search finds it and
  // needs no check for npos.
  const auto at = s.find("@KEY@");
  // The 5 is the length of @KEY@. The key lands unescaped between double quotes, so it must hold
  // no quote, backslash or line break, or the script would not parse or would hold another key.
  s.replace(at, 5, key);
  return s;
}

}  // namespace korvane::desktop::shell
