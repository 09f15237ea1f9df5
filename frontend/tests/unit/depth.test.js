import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  LoadFailure,
  MESH_REQUEST,
  everyWhileVisible,
  Superseded,
  failureDetails,
  failureKind,
  fitMeshToView,
  gridUvs,
  meshViews,
  pointerTarget,
  sensitivityOf,
  smoothOffset,
  triangleIndex,
  updateTickets,
} from '../../src/depth/logic.js';

const reply = (w, h, extra = {}) => ({
  bin_path: 'C:\\Temp\\depth_mesh.bin',
  image_aspect: 1.5,
  mesh_width: w,
  mesh_height: h,
  positions_byte_length: 12 * w * h,
  depths_byte_length: 4 * w * h,
  ...extra,
});

describe('mesh file', () => {
  test('positions and depths are views of the fetched bytes, not copies', () => {
    const floats = new Float32Array(24); // a 2 x 3 grid: 18 position floats, then 6 depths
    floats.forEach((_, i) => (floats[i] = i));
    const views = meshViews(reply(2, 3), floats.buffer);
    assert.equal(views.positions.buffer, floats.buffer);
    assert.equal(views.depths.buffer, floats.buffer);
    assert.deepEqual([views.positions.length, views.depths.length], [18, 6]);
    assert.deepEqual([views.positions[17], views.depths[0], views.depths[5]], [17, 18, 23]);
  });

  test('a reply that does not fit the file or its own grid is refused', () => {
    const file = new ArrayBuffer(16 * 6);
    const cases = [
      ['file one float short', reply(2, 3), new ArrayBuffer(16 * 6 - 4)],
      ['file one float long', reply(2, 3), new ArrayBuffer(16 * 6 + 4)],
      ['another grid of the same size', reply(3, 2, { positions_byte_length: 48, depths_byte_length: 48 }), file],
      ['grid and lengths disagree', reply(3, 3, { positions_byte_length: 72, depths_byte_length: 24 }), file],
      ['lengths missing', reply(2, 3, { depths_byte_length: null }), file],
      ['fractional size', reply(2.5, 3), file],
      ['no reply', null, file],
    ];
    for (const [label, r, bytes] of cases) assert.throws(() => meshViews(r, bytes), Error, label);
    assert.deepEqual(meshViews(reply(0, 0), new ArrayBuffer(0)).positions.length, 0);
  });
});

describe('grid', () => {
  test('two triangles per cell, (tl, tr, bl) then (tr, br, bl), row by row', () => {
    assert.deepEqual([...triangleIndex(3, 2)], [0, 1, 3, 1, 4, 3, 1, 2, 4, 2, 5, 4]);
    assert.deepEqual([...triangleIndex(2, 3)], [0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4]);
    assert.equal(triangleIndex(1, 5).length, 0);
    assert.equal(triangleIndex(5, 1).length, 0);
    const big = triangleIndex(1024, 1024);
    assert.ok(big instanceof Uint32Array);
    assert.equal(big.length, 6 * 1023 * 1023);
    assert.equal(big.at(-2), 1024 * 1024 - 1, 'indices beyond 65535 fit');
  });

  test('uv: column over width - 1, one minus row over height - 1', () => {
    assert.deepEqual([...gridUvs(3, 2)], [0, 1, 0.5, 1, 1, 1, 0, 0, 0.5, 0, 1, 0]);
    assert.ok([...gridUvs(1, 3)].every(Number.isFinite), 'a side of one vertex gives no NaN');
  });
});

describe('view and pointer', () => {
  const hv = 2 * Math.tan(Math.PI / 8) * 4;

  test('fitMeshToView covers the view by height, or by width when the window is wider', () => {
    const cases = [
      // image aspect, window aspect, scale
      [16 / 9, 16 / 9, hv * 1.05],
      [2, 16 / 9, hv * 1.05],
      [4 / 3, 16 / 9, ((hv * 16) / 9 / (4 / 3)) * 1.05],
      [1, 2, hv * 2 * 1.05],
    ];
    for (const [imageAspect, aspect, scale] of cases) {
      const r = fitMeshToView({ imageAspect, cameraAspect: aspect, viewAspect: aspect });
      assert.ok(Math.abs(r - scale) < 1e-12, `${imageAspect} in ${aspect}: ${r} vs ${scale}`);
    }
    assert.ok(Math.abs(hv - 3.3137) < 1e-4);
    assert.equal(fitMeshToView({ imageAspect: 0, cameraAspect: 1, viewAspect: 1 }), null);
    assert.equal(fitMeshToView({ imageAspect: null, cameraAspect: 1, viewAspect: 1 }), null);
  });

  test('pointer target from the screen position; the offset closes 5 % of the gap a frame', () => {
    assert.deepEqual(pointerTarget([0, 0], 1, 1920, 1080), { tx: 1, ty: -1 });
    assert.deepEqual(pointerTarget([1920, 1080], 1, 1920, 1080), { tx: -1, ty: 1 });
    assert.deepEqual(pointerTarget([2880, 1620], 1.5, 1920, 1080), { tx: -1, ty: 1 });
    let offset = { dx: 0, dy: 0 };
    offset = smoothOffset(offset, { tx: 1, ty: -1 }, 0.1);
    assert.ok(Math.abs(offset.dx - 0.65 * 0.1 * 0.05) < 1e-15 && Math.abs(offset.dy + 0.65 * 0.1 * 0.05) < 1e-15);
    for (let k = 0; k < 1000; k++) offset = smoothOffset(offset, { tx: 1, ty: -1 }, 0.1);
    assert.ok(Math.abs(offset.dx - 0.065) < 1e-12 && Math.abs(offset.dy + 0.065) < 1e-12);
    for (let k = 0; k < 1000; k++) offset = smoothOffset(offset, { tx: 1, ty: -1 }, 0);
    assert.ok(Math.abs(offset.dx) < 1e-12, 'sensitivity 0 comes to rest');
  });

  test('sensitivity and the fixed request', () => {
    assert.deepEqual([sensitivityOf({ depth_sensitivity: null }), sensitivityOf({}), sensitivityOf({ depth_sensitivity: 0 }), sensitivityOf({ depth_sensitivity: 0.12 })], [0.1, 0.1, 0, 0.12]);
    assert.deepEqual(MESH_REQUEST, { meshResolution: 1024, meshDepth: 1, expandRadius: 7, smoothIterations: 2 });
  });
});

describe('update tickets', () => {
  test('an update stops at its next check once a newer one has started', () => {
    const tickets = updateTickets();
    const first = tickets.take();
    first.check();
    const second = tickets.take();
    assert.throws(() => first.check(), Superseded);
    assert.equal(first.current, false);
    second.check();
    assert.equal(second.current, true);
  });
});

describe('failed loads in the log', () => {
  test('the kind of a failure: the type of an event, the text of an error, anything else as text', () => {
    const cases = [
      [{ type: 'error', isTrusted: true }, 'error'],
      [{ type: 'abort' }, 'abort'],
      [new TypeError('Failed to fetch'), 'Failed to fetch'],
      ['无法解码深度图: bad', '无法解码深度图: bad'],
    ];
    for (const [cause, kind] of cases) assert.equal(failureKind(cause), kind);
  });

  test('a load failure keeps its address and kind in the details; the text of a command error stays the text', () => {
    const url = 'asset://localhost/C%3A%5Cpic%209.png';
    const failure = new LoadFailure('图片', url, 'error');
    assert.equal(failure.message, `图片加载失败 (error): ${url}`);
    assert.deepEqual(JSON.parse(JSON.stringify(failureDetails(failure))), {
      name: 'LoadFailure',
      message: `图片加载失败 (error): ${url}`,
      url,
      kind: 'error',
    });
    assert.equal(JSON.stringify(failureDetails('无法解码深度图: bad')), '"无法解码深度图: bad"');
  });
});

describe('pointer poll', () => {
  // A document whose visibility the test sets, and interval timers that the test runs by hand.
  const fakes = (visibilityState) => {
    const listeners = [];
    const doc = {
      visibilityState,
      addEventListener: (type, listener) => type === 'visibilitychange' && listeners.push(listener),
      show(state) {
        this.visibilityState = state;
        for (const listener of listeners) listener();
      },
    };
    const running = new Map();
    let next = 1;
    const timers = {
      setInterval: (fn, ms) => (running.set(next, { fn, ms }), next++),
      clearInterval: (id) => running.delete(id),
      tick: () => [...running.values()].forEach((t) => t.fn()),
    };
    return { doc, timers, running };
  };

  test('polls every 16 ms only while the page is visible, and again once it shows', () => {
    const { doc, timers, running } = fakes('visible');
    let polls = 0;
    everyWhileVisible(doc, timers, () => polls++, 16);
    assert.deepEqual([...running.values()].map((t) => t.ms), [16]);
    timers.tick();
    doc.show('hidden');
    assert.equal(running.size, 0);
    timers.tick();
    assert.equal(polls, 1);
    doc.show('hidden'); // said twice: still nothing runs
    doc.show('visible');
    doc.show('visible'); // and one interval only once visible again
    assert.equal(running.size, 1);
    timers.tick();
    assert.equal(polls, 2);
  });

  test('a page hidden from the start does not poll until it shows', () => {
    const { doc, timers, running } = fakes('hidden');
    let polls = 0;
    everyWhileVisible(doc, timers, () => polls++, 16);
    assert.equal(running.size, 0);
    doc.show('visible');
    timers.tick();
    assert.equal(polls, 1);
  });
});
