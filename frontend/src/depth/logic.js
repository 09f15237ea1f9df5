// Pure rules of the depth page: the mesh request, the checked typed views of the mesh file, the
// grid's uv coordinates and triangle index, the fit of the mesh to the view, the pointer target
// and its smoothing, the pointer poll that runs only while the page can be seen, and the rule that
// only the newest of overlapping updates goes on.

export const MESH_REQUEST = { meshResolution: 1024, meshDepth: 1, expandRadius: 7, smoothIterations: 2 };
export const FOCUS = 0.25;
export const DEFAULT_SENSITIVITY = 0.1;
export const FOLLOW = 0.05;
export const MOTION_GAIN = 0.3 + 0.7 * 2 * FOCUS;
export const CURSOR_POLL_MS = 16;
export const CAMERA = { fov: 45, near: 0.1, far: 1000, z: 4 };
export const OVERSCAN = 1.05;
export const EDGE_WIDTH = 0.02;

// Runs `tick` every `periodMs` while `doc` is visible and not at all while it is hidden (the
// window hidden, covered, or the screen saver on): the interval stops when the page is hidden and
// starts anew when it shows. `timers` gives setInterval and clearInterval.
export function everyWhileVisible(doc, timers, tick, periodMs) {
  let interval = null;
  const follow = () => {
    const visible = doc.visibilityState !== 'hidden';
    if (visible && interval === null) interval = timers.setInterval(tick, periodMs);
    if (!visible && interval !== null) {
      timers.clearInterval(interval);
      interval = null;
    }
  };
  doc.addEventListener('visibilitychange', follow);
  follow();
}

export function sensitivityOf(config) {
  const value = config?.depth_sensitivity;
  return typeof value === 'number' && Number.isFinite(value) ? value : DEFAULT_SENSITIVITY;
}

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;

// Checks a compute_depth_mesh reply against the fetched file and returns the two arrays as
// Float32Array views of the bytes (no copy). The file must be exactly positions + depths long and
// both lengths must be the ones the grid size gives, else the bytes belong to another mesh.
export function meshViews(reply, buffer) {
  const width = reply?.mesh_width;
  const height = reply?.mesh_height;
  const positionsBytes = reply?.positions_byte_length;
  const depthsBytes = reply?.depths_byte_length;
  if (![width, height, positionsBytes, depthsBytes].every(isCount)) throw new Error('invalid depth mesh reply');
  const vertices = width * height;
  if (positionsBytes !== 12 * vertices || depthsBytes !== 4 * vertices) {
    throw new Error(`depth mesh lengths ${positionsBytes}+${depthsBytes} do not fit a ${width}x${height} grid`);
  }
  if (buffer.byteLength !== positionsBytes + depthsBytes) {
    throw new Error(`depth mesh file holds ${buffer.byteLength} bytes, expected ${positionsBytes + depthsBytes}`);
  }
  return {
    width,
    height,
    positions: new Float32Array(buffer, 0, positionsBytes / 4),
    depths: new Float32Array(buffer, positionsBytes, depthsBytes / 4),
  };
}

// (column / (width - 1), 1 - row / (height - 1)) per vertex, row 0 at the top. A side of one
// vertex has no triangles; its coordinate is 0.
export function gridUvs(width, height) {
  const uvs = new Float32Array(2 * width * height);
  const du = width > 1 ? 1 / (width - 1) : 0;
  const dv = height > 1 ? 1 / (height - 1) : 0;
  let k = 0;
  for (let row = 0; row < height; row++) {
    const v = height > 1 ? 1 - row * dv : 0;
    for (let col = 0; col < width; col++) {
      uvs[k++] = col * du;
      uvs[k++] = v;
    }
  }
  return uvs;
}

// Two triangles per grid cell, (tl, tr, bl) and (tr, br, bl), cells row by row.
export function triangleIndex(width, height) {
  if (width < 2 || height < 2) return new Uint32Array(0);
  const index = new Uint32Array(6 * (width - 1) * (height - 1));
  let k = 0;
  for (let b = 0; b < height - 1; b++) {
    for (let y = 0; y < width - 1; y++) {
      const tl = b * width + y;
      const tr = tl + 1;
      const bl = (b + 1) * width + y;
      const br = bl + 1;
      index[k++] = tl;
      index[k++] = tr;
      index[k++] = bl;
      index[k++] = tr;
      index[k++] = br;
      index[k++] = bl;
    }
  }
  return index;
}

// The mesh's scale that makes the flat picture (imageAspect wide, 1 high at z = 0) cover the view,
// 5 % beyond; null when there is nothing to fit.
export function fitMeshToView({ imageAspect, cameraAspect, viewAspect, fov = CAMERA.fov, cameraZ = CAMERA.z }) {
  if (!imageAspect) return null;
  const visibleHeight = 2 * Math.tan(((fov * Math.PI) / 180) / 2) * cameraZ;
  const visibleWidth = visibleHeight * cameraAspect;
  const r = viewAspect > imageAspect ? visibleWidth / imageAspect : visibleHeight;
  return r * OVERSCAN;
}

// The pointer target from a screen position in physical pixels, used as the page position.
export function pointerTarget([x, y], devicePixelRatio, innerWidth, innerHeight) {
  const px = x / devicePixelRatio;
  const py = y / devicePixelRatio;
  return { tx: -((px / innerWidth) * 2 - 1), ty: (py / innerHeight) * 2 - 1 };
}

// One frame of the smoothed offset following the target.
export function smoothOffset(offset, target, sensitivity) {
  return {
    dx: offset.dx + (MOTION_GAIN * target.tx * sensitivity - offset.dx) * FOLLOW,
    dy: offset.dy + (MOTION_GAIN * target.ty * sensitivity - offset.dy) * FOLLOW,
  };
}

// Overlapping updates share one mesh file: each update takes a ticket and stops at its next
// check once a newer update has started, so only the newest one reads the file and builds.
export class Superseded extends Error {
  constructor() {
    super('superseded by a newer update');
    this.name = 'Superseded';
  }
}

export function updateTickets() {
  let latest = 0;
  return {
    take() {
      const ticket = ++latest;
      return {
        get current() {
          return ticket === latest;
        },
        check() {
          if (ticket !== latest) throw new Superseded();
        },
      };
    },
  };
}

// A picture or the mesh file that could not be loaded: what (a short text), the address and the
// kind of failure (the failed load event's type, an HTTP status or the network error's text).
export class LoadFailure extends Error {
  constructor(what, url, kind) {
    super(`${what}加载失败 (${kind}): ${url}`);
    this.name = 'LoadFailure';
    this.url = url;
    this.kind = kind;
  }
}

// The kind of a failed load: an event's type ("error", "abort"), else the error's own text.
export function failureKind(cause) {
  if (cause && typeof cause === 'object' && typeof cause.type === 'string' && !(cause instanceof Error)) return cause.type;
  if (cause instanceof Error) return cause.message || cause.name;
  return String(cause);
}

// The failure as plain data for the log's JSON line: an error's name, message and own fields
// (a LoadFailure's address and kind); a command's error text stays the text.
export function failureDetails(err) {
  if (err instanceof Error) return { name: err.name, message: err.message, ...err };
  return err;
}
