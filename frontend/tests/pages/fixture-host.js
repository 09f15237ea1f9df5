// The native side as the page tests see it: installed into the page before its scripts run
// (page.addInitScript), it answers the bridge's calls from fixtures, keeps the configuration the
// way the native save does, records every call and emits events like the native commands do.
// This function is serialised into the page, so it may use nothing from its module.
export function installFixtureHost(fx) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const WRITTEN = [
    'sources',
    'update_interval_minutes',
    'wallpaper_switch_interval_minutes',
    'controller_position',
    'theme_mode',
    'news_widget_position',
    'news_widget_monitor',
    'vip_token',
    'depth_enabled',
    'depth_sensitivity',
    'switch_strategy',
    'auto_clean_cache',
    'use_vip_route',
  ];
  const host = {
    calls: [],
    config: clone(fx.config),
    autostart: fx.autostart ?? false,
    replies: fx.replies || {},
    failures: fx.failures || {},
    held: new Set(fx.hold || []),
    waiting: {},
    echo: fx.echo || {},
    progress: fx.progress || [],
    update: fx.update ?? null,
    // The item list and current index, for the widget pages.
    items: clone(fx.items ?? []),
    currentIndex: fx.currentIndex ?? 0,
    afterRefresh: clone(fx.afterRefresh ?? null),
    cursor: fx.cursor ?? [0, 0],
    deliver: null, // installed by the bridge

    emit(event, payload) {
      host.deliver(event, payload);
    },
    count(cmd) {
      return host.calls.filter((c) => c.cmd === cmd).length;
    },
    argsOf(cmd) {
      return host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    hold(cmd) {
      host.held.add(cmd);
    },
    release(cmd, value, error) {
      host.held.delete(cmd);
      for (const w of host.waiting[cmd] || []) {
        if (error !== undefined) w.reject(error);
        else w.resolve(value === undefined ? w.compute() : value);
      }
      host.waiting[cmd] = [];
    },
    // Answers only the oldest waiting call of cmd; later calls stay held.
    releaseFirst(cmd, value, error) {
      const w = (host.waiting[cmd] || []).shift();
      if (!w) return false;
      if (error !== undefined) w.reject(error);
      else w.resolve(value === undefined ? w.compute() : value);
      return true;
    },

    compute(cmd, args, onChannel) {
      if (cmd in host.failures) throw host.failures[cmd];
      const fixed = host.replies[cmd];
      if (fixed && typeof fixed === 'object' && fixed.byArg) return clone(fixed.map[args[fixed.byArg]] ?? fixed.otherwise ?? null);
      if (cmd in host.replies) return clone(fixed);
      switch (cmd) {
        case 'get_config':
          return clone(host.config);
        case 'save_config': {
          const next = {};
          for (const key of WRITTEN) next[key] = clone(args.newConfig[key] ?? null);
          if (!next.vip_token) next.vip_token = host.config.vip_token;
          host.config = next;
          host.emit('data-updated', 'config-changed');
          return null;
        }
        case 'refresh_items':
          if (host.afterRefresh) host.items = host.afterRefresh;
          host.emit('data-updated', 'refresh');
          return clone(host.items);
        case 'get_all_items':
          return clone(host.items);
        case 'get_current_item':
          return clone(host.items[host.currentIndex] ?? null);
        case 'set_current_index':
          if (!(args.index < host.items.length)) throw 'Index out of bounds';
          host.currentIndex = args.index;
          host.emit('data-updated', 'refresh');
          return null;
        case 'get_cursor_pos':
          return clone(host.cursor);
        case 'validate_vip_auth':
          return Boolean(host.config.vip_token);
        case 'vip_login':
          host.config.vip_token = 'token-1';
          return 'token-1';
        case 'vip_logout':
          host.config.vip_token = '';
          return null;
        case 'clean_cache':
          return 0;
        case 'app.version':
          return '0.3.7';
        case 'autostart.is_enabled':
          return host.autostart;
        case 'autostart.enable':
          host.autostart = true;
          return null;
        case 'autostart.disable':
          host.autostart = false;
          return null;
        case 'updater.check':
          return clone(host.update);
        case 'updater.download_and_install':
          for (const message of host.progress) onChannel?.(clone(message));
          return null;
        default:
          return null;
      }
    },

    answer(cmd, args, onChannel) {
      const respond = () => {
        const value = host.compute(cmd, args, onChannel);
        const echo = host.echo[cmd];
        if (echo) setTimeout(() => host.emit(echo, args.filename ?? clone(value)), 50);
        return value;
      };
      if (host.held.has(cmd)) {
        return new Promise((resolve, reject) => {
          (host.waiting[cmd] = host.waiting[cmd] || []).push({ resolve, reject, compute: respond });
        });
      }
      return respond();
    },
  };
  window.__zarivoTestHost = host;
}
