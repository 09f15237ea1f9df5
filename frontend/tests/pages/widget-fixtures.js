// Fixtures of the widget page tests: items of a few stories, small PNG pictures drawn in code,
// and depth mesh files in the layout compute_depth_mesh writes.
import { deflateSync, inflateSync } from 'node:zlib';
import { baseConfig } from './harness.js';
import { NEWS_TITLES, PICTURE_TITLE } from './texts.js';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB PNG whose pixel colour is colour(x, y) -> [r, g, b].
export function png(width, height, colour) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) raw.set(colour(x, y), row + 1 + x * 3);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A landscape-ish picture: sky gradient, a sun and green hills.
export function scenePng(width = 320, height = 180, hue = 0) {
  return png(width, height, (x, y) => {
    const u = x / width;
    const v = y / height;
    const sun = (u - 0.7) ** 2 + ((v - 0.3) * (height / width)) ** 2 < 0.006;
    if (sun) return [255, 214, 90];
    const hill = v > 0.62 + 0.12 * Math.sin(u * 7 + hue);
    if (hill) return [40 + 60 * v, 120 + 80 * (1 - v), 60];
    return [40 + 120 * v + hue * 30, 90 + 100 * v, 200 - 40 * v];
  });
}

export const iconPng = (r, g, b) => png(32, 32, (x, y) => ((x >> 3) + (y >> 3)) % 2 ? [r, g, b] : [255, 255, 255]);

// Windows paths as the native side gives them: backslashes, a drive colon, spaces, Chinese.
export const PATHS = {
  favicon: 'C:\\Users\\张三\\AppData\\Roaming\\com.zarivo.app\\cache\\2026-03-02\\icon a.png',
  picture: (n) => `C:\\Users\\张三\\AppData\\Roaming\\com.zarivo.app\\cache\\2026-03-02\\pic ${n}.png`,
  depth: (n) => `C:\\Users\\张三\\AppData\\Roaming\\com.zarivo.app\\cache\\2026-03-02\\depth ${n}.png`,
  mesh: 'C:\\Users\\张三\\AppData\\Local\\Temp\\depth_mesh.bin',
};

export function item(extra = {}) {
  return {
    uuid: 'u-1',
    designer: '水彩',
    news_title: NEWS_TITLES[0],
    news_content: '第一段新闻。\n第二段：<b>不是标记</b>',
    news_codes: null,
    news_url: 'https://news.example/story-1',
    publish_time: '2026-03-01T23:05:00Z',
    image_url: 'https://cdn.example/p1.png',
    depth_url: null,
    image_title: PICTURE_TITLE,
    image_content: '水彩风格的会场，清晨阳光。',
    aspect_ratio: '16:9',
    favicon: 'https://cdn.example/icon.png',
    local_image_path: null,
    local_depth_path: null,
    local_favicon_path: null,
    ...extra,
  };
}

export function widgetFixtures({ items = [], currentIndex = 0, config = {}, ...extra } = {}) {
  return { config: baseConfig(config), replies: {}, items, currentIndex, ...extra };
}

// A mesh file as compute_depth_mesh writes it (positions then depths, little-endian float32)
// with the matching reply. depth(c, r) gives each vertex's depth in 0..1.
export function meshFile(width, height, aspect, depth, binPath = PATHS.mesh) {
  const positions = new Float32Array(3 * width * height);
  const depths = new Float32Array(width * height);
  for (let r = 0; r < height; r++) {
    for (let c = 0; c < width; c++) {
      const i = r * width + c;
      const u = c / (width - 1);
      const t = r / (height - 1);
      const d = Math.fround(depth(c, r));
      const s = (4 - d) * 0.25;
      positions.set([(u * aspect - 0.5 * aspect) * s, s * (0.5 - t), d], 3 * i);
      depths[i] = d;
    }
  }
  const bytes = Buffer.concat([Buffer.from(positions.buffer), Buffer.from(depths.buffer)]);
  const reply = {
    bin_path: binPath,
    image_aspect: aspect,
    mesh_width: width,
    mesh_height: height,
    positions_byte_length: positions.byteLength,
    depths_byte_length: depths.byteLength,
  };
  return { bytes, reply, firstPosition: [...positions.slice(0, 3)] };
}

// Decodes an 8-bit RGB or RGBA PNG (what page screenshots are) to {width, height, rgba}.
export function decodePng(file) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const data = file.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || (data[9] !== 2 && data[9] !== 6) || data[12] !== 0) throw new Error('unsupported PNG');
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') idat.push(data);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    rgba.set(pixels.subarray(i * channels, i * channels + 3), i * 4);
    rgba[i * 4 + 3] = channels === 4 ? pixels[i * channels + 3] : 255;
  }
  return { width, height, rgba };
}
