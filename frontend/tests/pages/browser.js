// Debian's Chromium, headless, run as root on a machine without outside network.
// playwright-core gives every launch a new, empty profile folder of its own (--user-data-dir)
// and removes it when the browser closes.
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.ZARIVO_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// WebGL draws through Chromium's software rasteriser (SwiftShader) in these runs.
export const WEBGL_ARGS = ['--enable-unsafe-swiftshader'];

// playwright-core hides scrollbars in headless runs; showScrollbars keeps the pages' own.
export function launchBrowser(extraArgs = [], { showScrollbars = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    ...(showScrollbars ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
  });
}
