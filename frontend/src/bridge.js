// The one way a page reaches the native side of zarivo.
//
// Every page imports this module and nothing else talks to the host. It offers command invocation,
// event listening, asset URLs of local files, the current window's operations, the application
// version, launch at login, the URL opener (with the link hook) and the updater.
//
// ---------------------------------------------------------------------------------------------
// Transport contract (what the native host implements)
// ---------------------------------------------------------------------------------------------
//
// Page -> native. The page posts one JSON text per message to the WebKit script message handler
// named "zarivo":
//
//     window.webkit.messageHandlers.zarivo.postMessage(JSON.stringify(message))
//
// There is exactly one message kind:
//
//     {"kind": "invoke", "id": 17, "cmd": "get_config", "args": {}}
//
//   id    a positive integer, unique per page load, counting up from 1;
//   cmd   either one of the program's commands (lower case with underscores, "refresh_items"),
//         or a framework operation, whose name holds a dot ("window.show", see below);
//   args  always an object (possibly empty): the command's named arguments in lower camel case
//         ("forceRebuild", "newConfig") or the operation's arguments listed below.
//
// Native -> page. The host calls, in the page's main frame, the global function
//
//     window.__zarivoNative.receive(<JSON text>)
//
// always with the same function text and the message as its string argument (no script is made
// per message), the text being one of these objects:
//
//     {"kind": "reply", "id": 17, "ok": true, "value": <any JSON, null for none>}
//     {"kind": "reply", "id": 17, "ok": false, "error": "数据库未初始化"}
//     {"kind": "event", "event": "data-updated", "payload": "refresh"}
//     {"kind": "channel", "id": 17, "message": {"event": "Progress", "data": {"chunkLength": 4096}}}
//
//   reply    settles invocation id exactly once; a success resolves the page's promise with value,
//            a failure rejects it with error as a plain string (the text the user sees after a
//            fixed prefix). Replies may arrive in any order. A reply for an unknown or already
//            settled id is ignored.
//   event    an event to every listener of that name in this page; the host sends the program's
//            events ("data-updated", "source-fetch-status", "about-manifest-updated",
//            "about-content-updated") to every window, and "zarivo:window-moved" (payload
//            {"x": i32, "y": i32}, the new outer position in physical pixels) only to the window
//            that moved. Events for names nobody listens to are dropped by the page.
//   channel  a progress message for a still running invocation id (only the updater's download
//            uses it); messages arrive before that invocation's reply and are dropped after it.
//
// The host may call receive() only after the page's scripts have run (listeners registered before
// the load finished get every event sent after it). Framework operations are checked against the
// window's access list by the host; a refused one is answered with ok false and the host's error
// naming the operation.
//
// What the host guarantees besides (the GTK/WebKitGTK host in src/platform/host):
//
//   pages    The pages are served at "zarivo://localhost/<page>" from the build output compiled
//            into the program; "/" is "/index.html". The scheme is registered as secure (the page
//            is a secure context: navigator.clipboard works) and CORS-enabled. No content-security
//            policy is sent. localStorage lasts across restarts (it lives in the data folder,
//            <data folder>/webview). prefers-color-scheme follows GTK's dark preference, changes
//            included (the change event comes with the page's next rendering).
//   ready    The page counts as loaded at its window "load" event (a user script of the host posts
//            to the handler "zarivoLoaded"). Replies and events meant for the page before that are
//            held and delivered then, in order. Every committed load starts a new page: replies to
//            calls of an earlier load, and events held for it, are dropped, never delivered to the
//            page that replaced it.
//   replies  Each id is settled once; later answers for it are ignored by the host already.
//            Commands (names without a dot) go to the program's command table, from every window;
//            an unknown one is refused with "command <name> not found". A framework operation gets
//            "invalid args `<key>` for command `<op>`: <complaint>" or "command <op> missing
//            required key <key>" for bad arguments, and "<op> not allowed" when the access list
//            does not grant it to the calling window (every name not listed below, among them
//            window.set_always_on_top, window.set_focus, window.set_ignore_cursor_events,
//            window.set_decorations, opener.open_path, process.exit and process.restart).
//   channel  Progress messages of updater.download_and_install come before that call's reply, in
//            the order the updater sent them; none come after it.
//   events   "zarivo:window-moved" comes whenever the window's outer position changes, also when
//            the program or the window manager moved it.
//   links    Nothing navigates the page away: navigations to any other address (links, scripts,
//            files dropped onto the page) are refused, and a link meant for a new window is handed
//            to the URL opener when its scheme is http, https, mailto or tel. opener.open_url
//            refuses any other address with "not allowed to open: <url>".
//   assets   The asset scheme is CORS-enabled and secure and answers with the file's bytes, its
//            content type and "Access-Control-Allow-Origin: *". It serves only files inside the
//            data folder (after resolving links) and the depth mesh file "depth_mesh.bin" in the
//            temporary folder (itself, not through a link). Anything else, a path with a ".."
//            part, a link that leads out, a path encoded twice or one that is not absolute, is
//            answered with 403 and no bytes; a file in scope that does not exist with 404.
//
// Framework operations (cmd, args -> reply value):
//
//     app.version                    {}                         -> "0.3.7"
//     window.show / window.hide      {}                         -> null
//     window.start_dragging          {}                         -> null
//     window.set_position            {x, y, logical: bool}      -> null  (logical or physical px)
//     window.set_size                {width, height, logical}   -> null
//     window.outer_position          {}                         -> {x, y}           physical px
//     window.outer_size              {}                         -> {width, height}  physical px
//     window.set_pulse               {x, y, size, color} | {}   -> null  (the window draws the
//                                      marked dot's pulse around (x, y), a dot `size` px wide,
//                                      logical px of the view; {} stops it)
//     autostart.is_enabled           {}                         -> bool
//     autostart.enable / .disable    {}                         -> null
//     opener.open_url                {url}                      -> null  (http, https, mailto, tel)
//     updater.check                  {}                         -> null, or
//                                      {"id": u32, "version": "0.4.0", "body": "notes" | null}
//     updater.download_and_install   {id}  (id from the check)  -> null once the installer has
//                                      been started; meanwhile channel messages
//                                      {"event": "Started", "data": {"contentLength": n | null}},
//                                      {"event": "Progress", "data": {"chunkLength": n}},
//                                      {"event": "Finished"}
//
// Asset URLs are made in the page (convertFileSrc): ASSET_ORIGIN followed by the absolute path
// encoded with encodeURIComponent, so "\", ":" and "/" are encoded too. The host registers the
// "asset" URI scheme, decodes the path after "asset://localhost/" once and answers with the file
// (within the scope described under "assets" above).
//
// Link hook: on import the module watches clicks in the page; a left click on a link with
// target "_blank", or a click with Ctrl or Shift held, whose address is http, https, mailto or tel
// is not followed by the web view but sent to opener.open_url.
//
// A second transport serves the page tests: when the page defines window.__zarivoTestHost before
// this module loads, every invocation goes to host.answer(cmd, args, onChannel) (which returns a
// value or a promise, and rejects with a string) and is recorded in host.calls; the host delivers
// events by calling host.deliver(event, payload), which this module installs.

export const ASSET_ORIGIN = 'asset://localhost/';
export const OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
export const WINDOW_MOVED_EVENT = 'zarivo:window-moved';

const listeners = new Map(); // event name -> Set of handlers

function deliverEvent(event, payload) {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error('event handler failed:', err);
    }
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The real transport: a WebKit script message handler out, window.__zarivoNative.receive back in.
export function webkitTransport(scope) {
  let nextId = 1;
  const pending = new Map(); // id -> {resolve, reject, onChannel}

  const native = (scope.__zarivoNative = scope.__zarivoNative || {});
  native.receive = (message) => {
    const msg = typeof message === 'string' ? JSON.parse(message) : message;
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'event') {
      deliverEvent(msg.event, msg.payload);
    } else if (msg.kind === 'reply') {
      const call = pending.get(msg.id);
      if (!call) return;
      pending.delete(msg.id);
      if (msg.ok) call.resolve(msg.value === undefined ? null : msg.value);
      else call.reject(errorText(msg.error));
    } else if (msg.kind === 'channel') {
      const call = pending.get(msg.id);
      if (call && call.onChannel) call.onChannel(msg.message);
    }
  };

  return {
    invoke(cmd, args, onChannel) {
      const handler = scope.webkit?.messageHandlers?.zarivo;
      if (!handler) return Promise.reject('native bridge unavailable');
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject, onChannel });
        try {
          handler.postMessage(JSON.stringify({ kind: 'invoke', id, cmd, args }));
        } catch (err) {
          pending.delete(id);
          reject(errorText(err));
        }
      });
    },
  };
}

// The test transport: answers come from the page test's fixture host, every call is recorded.
export function fixtureTransport(host) {
  host.calls = host.calls || [];
  host.deliver = deliverEvent;
  return {
    invoke(cmd, args, onChannel) {
      host.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      try {
        return Promise.resolve(host.answer(cmd, args, onChannel)).then(
          (value) => (value === undefined ? null : value),
          (err) => Promise.reject(errorText(err)),
        );
      } catch (err) {
        return Promise.reject(errorText(err));
      }
    },
  };
}

const scope = typeof window !== 'undefined' ? window : globalThis;
let transport = scope.__zarivoTestHost ? fixtureTransport(scope.__zarivoTestHost) : webkitTransport(scope);

// Replaces the transport (used by the module's own unit tests).
export function useTransport(next) {
  transport = next;
}

export function invoke(command, args = {}, onChannel) {
  return transport.invoke(command, args ?? {}, onChannel);
}

export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  const entry = (e) => handler(e);
  listeners.get(event).add(entry);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(entry);
  });
}

export function convertFileSrc(path) {
  return ASSET_ORIGIN + encodeURIComponent(path);
}

export function currentWindow() {
  return {
    show: () => invoke('window.show'),
    hide: () => invoke('window.hide'),
    startDragging: () => invoke('window.start_dragging'),
    setPosition: ({ x, y, logical = false }) => invoke('window.set_position', { x, y, logical }),
    setSize: ({ width, height, logical = false }) => invoke('window.set_size', { width, height, logical }),
    outerPosition: () => invoke('window.outer_position'),
    outerSize: () => invoke('window.outer_size'),
    setPulse: (spot) => invoke('window.set_pulse', spot ?? {}),
    onMoved: (handler) => listen(WINDOW_MOVED_EVENT, handler),
  };
}

export function getVersion() {
  return invoke('app.version');
}

export const autostart = {
  isEnabled: () => invoke('autostart.is_enabled'),
  enable: () => invoke('autostart.enable'),
  disable: () => invoke('autostart.disable'),
};

export function openerAllows(url) {
  try {
    return OPENER_SCHEMES.includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

export function openUrl(url) {
  if (!openerAllows(url)) return Promise.reject(`not allowed to open: ${url}`);
  return invoke('opener.open_url', { url });
}

export const updater = {
  // Resolves with null or an update {version, body, downloadAndInstall(onEvent)}.
  async check() {
    const found = await invoke('updater.check');
    if (!found) return null;
    return {
      version: String(found.version),
      body: found.body ?? '',
      downloadAndInstall: (onEvent) => invoke('updater.download_and_install', { id: found.id }, onEvent),
    };
  },
};

// Sends new-window and Ctrl/Shift clicks on web, mail and telephone links to the system's handler;
// Alt and Meta clicks are left to the page.
export function linkHookTarget(event) {
  if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return null;
  const link = event.target?.closest?.('a[href]');
  if (!link) return null;
  const newWindow = link.target === '_blank' || event.ctrlKey || event.shiftKey;
  if (!newWindow || !openerAllows(link.href)) return null;
  return link.href;
}

if (typeof document !== 'undefined') {
  document.addEventListener('click', (event) => {
    const url = linkHookTarget(event);
    if (!url) return;
    event.preventDefault();
    openUrl(url).catch((err) => console.error('open url failed:', err));
  });
}
