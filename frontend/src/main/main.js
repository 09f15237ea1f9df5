// The main window's page: frame, tabs, look, and the start of the page. The panels know only the
// shared modules (state, config, ui, logic); this module wires them. The order of wiring is the
// order in which the panels follow a change: a loaded configuration fills the system panel,
// renders the rows, the catalogue's chips (or fetches it), then the VIP panel.
import '../styles.css';
import { $, applyTheme, watchSystemScheme, withButtonSpinner } from './ui.js';
import { loadSettings, refreshData, wireConfigEvents } from './config.js';
import { wireSystemPanel } from './settings.js';
import { wireSources } from './sources.js';
import { wireDiscover } from './discover.js';
import { wireGenerator, wireVipPanel } from './vip.js';
import { openAbout, wireAboutEvents } from './about.js';
import { checkForUpdate, initUpdater } from './updater.js';

const TABS = ['sources', 'vip', 'system', 'about'];

export function switchTab(name) {
  for (const tab of TABS) {
    const active = tab === name;
    $(`tab-${tab}`).classList.toggle('active', active);
    $(`panel-${tab}`).classList.toggle('active', active);
  }
  if (name === 'about') openAbout();
}

function wireGlow() {
  const glow = $('glow');
  let frame = 0;
  let x = 0;
  let y = 0;
  document.addEventListener('mousemove', (e) => {
    x = e.clientX;
    y = e.clientY;
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      glow.style.transform = `translate(${x - 300}px, ${y - 300}px)`;
    });
  });
  document.documentElement.addEventListener('mouseenter', () => (glow.style.opacity = '1'));
  document.documentElement.addEventListener('mouseleave', () => (glow.style.opacity = '0'));
}

function wireRipple() {
  document.addEventListener('click', (e) => {
    const button = e.target.closest?.('.btn');
    if (!button) return;
    const rect = button.getBoundingClientRect();
    const size = Math.max(rect.width, rect.height);
    const ripple = document.createElement('span');
    ripple.className = 'btn-ripple';
    ripple.style.width = ripple.style.height = `${size}px`;
    ripple.style.left = `${e.clientX - rect.left - size / 2}px`;
    ripple.style.top = `${e.clientY - rect.top - size / 2}px`;
    button.append(ripple);
    setTimeout(() => ripple.remove(), 600);
  });
}

// Wired as soon as the script loads.
wireSystemPanel();
wireSources();
wireDiscover();
wireVipPanel();
for (const tab of TABS) $(`tab-${tab}`).addEventListener('click', () => switchTab(tab));
switchTab('sources');
watchSystemScheme(() => $('theme-mode').value);
applyTheme('system');
wireGlow();
wireRipple();
document.addEventListener('contextmenu', (e) => e.preventDefault());

function start() {
  loadSettings();
  initUpdater();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkForUpdate(true);
  });
  $('refresh-btn').addEventListener('click', withButtonSpinner($('refresh-btn'), () => refreshData(false)));
  wireConfigEvents();
  wireAboutEvents();
  wireGenerator();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
