// The depth layer: the current picture as a WebGL relief built from the mesh file of
// compute_depth_mesh, each vertex shifted sideways with the smoothed pointer offset in proportion
// to how far its depth lies from the focus depth. Shows its window only while the layer is on and
// the current item has a cached picture and depth map.
import * as THREE from 'three';
import { convertFileSrc, currentWindow, invoke, listen } from '../bridge.js';
import {
  CAMERA,
  CURSOR_POLL_MS,
  DEFAULT_SENSITIVITY,
  EDGE_WIDTH,
  everyWhileVisible,
  failureDetails,
  failureKind,
  FOCUS,
  LoadFailure,
  MESH_REQUEST,
  Superseded,
  fitMeshToView as meshScale,
  gridUvs,
  meshViews,
  pointerTarget,
  sensitivityOf,
  smoothOffset,
  triangleIndex,
  updateTickets,
} from './logic.js';

const VERTEX_SHADER = /* glsl */ `
attribute float depth;
uniform vec2 mouseDelta;
uniform float focus;
uniform float meshDepth;
uniform float sensitivity;
varying vec2 vUv;
const float edgeWidth = ${EDGE_WIDTH.toFixed(2)};

// Rises from 0 at the picture's edge to 1 at edgeWidth inside it, on both ends of each axis.
vec2 edgeFade(vec2 q) {
  return smoothstep(0.0, edgeWidth, q) * (1.0 - smoothstep(1.0 - edgeWidth, 1.0, q));
}

void main() {
  vUv = uv;
  float actualDepth = depth * meshDepth;
  float focusDepth = focus * meshDepth;
  vec2 rotate = mouseDelta * sensitivity * (1.0 - focus) * (actualDepth - focusDepth) * vec2(-1.0, 1.0);
  vec2 fade = edgeFade(vUv);
  vec3 moved = position;
  moved.xy += rotate * (fade.x * fade.y);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(moved, 1.0);
}
`;

const FRAGMENT_SHADER = /* glsl */ `
uniform sampler2D map;
varying vec2 vUv;
void main() {
  gl_FragColor = texture2D(map, vUv);
}
`;

const appWindow = currentWindow();
const tickets = updateTickets();
const textureLoader = new THREE.TextureLoader();

let scene;
let camera;
let renderer;
let mesh = null;
let imageAspect = 1;
let sensitivity = DEFAULT_SENSITIVITY;
let target = { tx: 0, ty: 0 };
let offset = { dx: 0, dy: 0 };

const textOf = (value) => (value === null || value === undefined ? '' : String(value));

export function fitMeshToView() {
  if (!mesh) return;
  const r = meshScale({ imageAspect, cameraAspect: camera.aspect, viewAspect: innerWidth / innerHeight, fov: camera.fov, cameraZ: camera.position.z });
  if (r === null) return;
  mesh.scale.set(r, r, 1);
}

function dropMesh() {
  if (!mesh) return;
  scene.remove(mesh);
  mesh.geometry.dispose();
  mesh.material.uniforms.map.value?.dispose();
  mesh.material.dispose();
  mesh = null;
}

function pollCursor() {
  invoke('get_cursor_pos').then(
    (pos) => {
      if (Array.isArray(pos) && pos.length === 2) target = pointerTarget(pos, devicePixelRatio, innerWidth, innerHeight);
    },
    () => {},
  );
}

export function initScene() {
  scene = new THREE.Scene();
  camera = new THREE.PerspectiveCamera(CAMERA.fov, innerWidth / innerHeight, CAMERA.near, CAMERA.far);
  camera.position.set(0, 0, CAMERA.z);
  camera.lookAt(0, 0, 0);
  renderer = new THREE.WebGLRenderer({ antialias: true });
  renderer.setPixelRatio(devicePixelRatio);
  renderer.setSize(innerWidth, innerHeight);
  document.body.append(renderer.domElement);
  window.addEventListener('resize', () => {
    camera.aspect = innerWidth / innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(innerWidth, innerHeight);
    fitMeshToView();
  });
  // A hidden page's relief cannot be seen (and draws no frames): the pointer is not asked for.
  everyWhileVisible(document, window, pollCursor, CURSOR_POLL_MS);
}

export function animate() {
  requestAnimationFrame(animate);
  offset = smoothOffset(offset, target, sensitivity);
  if (mesh) mesh.material.uniforms.mouseDelta.value.set(offset.dx, -offset.dy);
  renderer.render(scene, camera);
}

async function fetchMeshFile(reply) {
  const url = convertFileSrc(textOf(reply?.bin_path));
  let response;
  try {
    response = await fetch(url);
  } catch (err) {
    throw new LoadFailure('深度网格文件', url, failureKind(err));
  }
  if (!response.ok) throw new LoadFailure('深度网格文件', url, `HTTP ${response.status}`);
  return response.arrayBuffer();
}

// The texture loader rejects with the image's bare error event: name the address instead.
function loadPicture(url) {
  return textureLoader.loadAsync(url).catch((cause) => {
    throw new LoadFailure('图片', url, failureKind(cause));
  });
}

export async function createParallaxMesh(imageUrl, depthPath, ticket) {
  const loading = loadPicture(imageUrl);
  let texture;
  let reply;
  try {
    [texture, reply] = await Promise.all([loading, invoke('compute_depth_mesh', { depthPath, ...MESH_REQUEST })]);
  } catch (err) {
    loading.then((loaded) => loaded.dispose(), () => {});
    throw err;
  }
  let geometry = null;
  try {
    ticket.check();
    const bytes = await fetchMeshFile(reply);
    // A newer update may have rewritten the shared file meanwhile: its bytes are not ours.
    ticket.check();
    const views = meshViews(reply, bytes);
    geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(views.positions, 3));
    geometry.setAttribute('depth', new THREE.BufferAttribute(views.depths, 1));
    geometry.setAttribute('uv', new THREE.BufferAttribute(gridUvs(views.width, views.height), 2));
    geometry.setIndex(new THREE.BufferAttribute(triangleIndex(views.width, views.height), 1));
  } catch (err) {
    texture.dispose();
    throw err;
  }
  const material = new THREE.ShaderMaterial({
    vertexShader: VERTEX_SHADER,
    fragmentShader: FRAGMENT_SHADER,
    uniforms: {
      map: { value: texture },
      mouseDelta: { value: new THREE.Vector2(0, 0) },
      focus: { value: FOCUS },
      meshDepth: { value: MESH_REQUEST.meshDepth },
      sensitivity: { value: sensitivity },
    },
    side: THREE.DoubleSide,
  });
  dropMesh();
  imageAspect = reply.image_aspect;
  mesh = new THREE.Mesh(geometry, material);
  scene.add(mesh);
  fitMeshToView();
}

function hideAfterFailure() {
  appWindow.hide().catch(() => {});
}

let running = 0; // updates not yet finished, for the page tests

export async function updateDepthLayer() {
  const ticket = tickets.take();
  running += 1;
  try {
    const config = await invoke('get_config');
    ticket.check();
    if (!config?.depth_enabled) {
      dropMesh();
      await appWindow.hide();
      return;
    }
    sensitivity = sensitivityOf(config);
    if (mesh) mesh.material.uniforms.sensitivity.value = sensitivity;
    const item = await invoke('get_current_item');
    ticket.check();
    const depthPath = textOf(item?.local_depth_path);
    const imagePath = textOf(item?.local_image_path);
    if (depthPath && imagePath) {
      console.log('[depth] 有 depth 数据, path=' + depthPath);
      await createParallaxMesh(convertFileSrc(imagePath), depthPath, ticket);
      console.log('[depth] createParallaxMesh 完成，show 窗口');
      await appWindow.show();
    } else {
      dropMesh();
      await appWindow.hide();
    }
  } catch (err) {
    // The newer update decides what is shown.
    if (err instanceof Superseded) return;
    console.error('更新 depth 视差效果失败:', err);
    console.error('错误详情:', JSON.stringify(failureDetails(err)));
    hideAfterFailure();
  } finally {
    running -= 1;
  }
}

// Read-only view of the layer for the page tests (only with the test transport).
function exposeForTests() {
  const host = window.__zarivoTestHost;
  if (!host) return;
  host.depthLayer = () => ({
    running,
    hasMesh: Boolean(mesh),
    vertices: mesh ? mesh.geometry.getAttribute('position').count : 0,
    triangles: mesh ? mesh.geometry.getIndex().count / 3 : 0,
    firstPosition: mesh ? [...mesh.geometry.getAttribute('position').array.slice(0, 3)] : null,
    sharesFileBytes: mesh ? mesh.geometry.getAttribute('position').array.buffer === mesh.geometry.getAttribute('depth').array.buffer : false,
    scale: mesh ? [mesh.scale.x, mesh.scale.y, mesh.scale.z] : null,
    sensitivity,
    uniformSensitivity: mesh ? mesh.material.uniforms.sensitivity.value : null,
    mouseDelta: mesh ? [...mesh.material.uniforms.mouseDelta.value.toArray()] : null,
    offset: { ...offset },
    imageAspect,
  });
}

async function start() {
  exposeForTests();
  initScene();
  animate();
  await updateDepthLayer();
  await listen('data-updated', () => {
    updateDepthLayer();
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
