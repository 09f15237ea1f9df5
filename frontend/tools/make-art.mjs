// Draws zarivo's logo and icons from the vector drawings below and writes them as files:
//   src/assets/logo.png        1536 x 1024, the main page's logo
//   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.ico, icons/icon.icns
//   icons/32x32.rgba           the 32 x 32 default window icon as raw 8-bit RGBA (4,096 bytes)
// The drawings are rasterised by Debian's Chromium (headless). Run: npm run art
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launchBrowser } from '../tests/pages/browser.js';

const root = resolve(import.meta.dirname, '..');

// The mark: a rounded tile holding a sunrise over waves, the picture a news story becomes.
const mark = (x, y, s) => `
  <g transform="translate(${x} ${y}) scale(${s / 512})">
    <defs>
      <linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stop-color="#22d3ee"/><stop offset="0.55" stop-color="#6366f1"/><stop offset="1" stop-color="#ec4899"/>
      </linearGradient>
      <linearGradient id="sun" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#fff7ae"/><stop offset="1" stop-color="#fbbf24"/>
      </linearGradient>
    </defs>
    <rect x="16" y="16" width="480" height="480" rx="112" fill="url(#tile)"/>
    <circle cx="256" cy="236" r="96" fill="url(#sun)"/>
    <path d="M72 300 q46 -40 92 0 t92 0 t92 0 t92 0 V420 a76 76 0 0 1 -76 76 H148 a76 76 0 0 1 -76 -76z" fill="#ffffff" fill-opacity="0.92"/>
    <path d="M72 360 q46 -36 92 0 t92 0 t92 0 t92 0" fill="none" stroke="#6366f1" stroke-width="22" stroke-linecap="round"/>
    <path d="M112 120 h92 M112 160 h60" stroke="#ffffff" stroke-width="22" stroke-linecap="round" stroke-opacity="0.85"/>
  </g>`;

const logoSvg = `<svg xmlns="http://www.w3.org/2000/svg" width="1536" height="1024" viewBox="0 0 1536 1024">
  <defs>
    <linearGradient id="word" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#22d3ee"/><stop offset="0.5" stop-color="#6366f1"/><stop offset="1" stop-color="#ec4899"/>
    </linearGradient>
  </defs>
  ${mark(448, 96, 640)}
  <text x="768" y="928" text-anchor="middle" font-family="DejaVu Sans, sans-serif" font-weight="700"
        font-size="200" letter-spacing="12" fill="url(#word)">zarivo</text>
</svg>`;

const iconSvg = (size) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 512 512">${mark(0, 0, 512)}</svg>`;

async function rasterise(page, svg, width, height) {
  return page.evaluate(
    async ({ svg, width, height }) => {
      const img = new Image();
      img.src = 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(svg)));
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0, width, height);
      const png = canvas.toDataURL('image/png').split(',')[1];
      if (width > 64) return { png, rgba: null };
      return { png, rgba: btoa(String.fromCharCode(...ctx.getImageData(0, 0, width, height).data)) };
    },
    { svg, width, height },
  );
}

function ico(entries) {
  const header = Buffer.alloc(6 + 16 * entries.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(entries.length, 4);
  let offset = header.length;
  entries.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...entries.map((e) => e.png)]);
}

function icns(entries) {
  const parts = entries.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'latin1');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  const logo = await rasterise(page, logoSvg, 1536, 1024);
  writeFileSync(join(root, 'src/assets/logo.png'), Buffer.from(logo.png, 'base64'));
  const sizes = {};
  for (const size of [16, 32, 48, 128, 256, 512]) sizes[size] = await rasterise(page, iconSvg(size), size, size);
  const png = (size) => Buffer.from(sizes[size].png, 'base64');
  writeFileSync(join(root, 'icons/32x32.png'), png(32));
  writeFileSync(join(root, 'icons/32x32.rgba'), Buffer.from(sizes[32].rgba, 'base64'));
  writeFileSync(join(root, 'icons/128x128.png'), png(128));
  writeFileSync(join(root, 'icons/128x128@2x.png'), png(256));
  writeFileSync(join(root, 'icons/icon.ico'), ico([16, 32, 48, 256].map((size) => ({ size, png: png(size) }))));
  writeFileSync(
    join(root, 'icons/icon.icns'),
    icns([
      { type: 'icp4', png: png(16) },
      { type: 'icp5', png: png(32) },
      { type: 'ic07', png: png(128) },
      { type: 'ic08', png: png(256) },
      { type: 'ic09', png: png(512) },
    ]),
  );
} finally {
  await browser.close();
}
