// Geometry of the dot globe: unit vectors, great-circle interpolation, the fitted camera
// and the projection onto the canvas.
export type Vec3 = [number, number, number];

export interface Camera {
  lat: number;
  lon: number;
  zoom: number;
}

export interface LatLon {
  lat: number;
  lon: number;
}

const RAD = Math.PI / 180;
const EPSILON = 0.00001;

export const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function toVector(lat: number, lon: number): Vec3 {
  const phi = lat * RAD;
  const lambda = lon * RAD;
  return [Math.cos(phi) * Math.sin(lambda), Math.sin(phi), Math.cos(phi) * Math.cos(lambda)];
}

const dot = (a: Vec3, b: Vec3) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];

function normalise(v: Vec3): Vec3 {
  const length = Math.hypot(v[0], v[1], v[2]);
  return length > 0 ? [v[0] / length, v[1] / length, v[2] / length] : v;
}

// Point at fraction t of the great circle from a to b; antipodes turn about an axis
// orthogonal to a.
export function slerp(a: Vec3, b: Vec3, t: number): Vec3 {
  const omega = Math.acos(clamp(dot(a, b), -1, 1));
  if (omega < EPSILON) return a;
  if (Math.PI - omega < EPSILON) {
    const helper: Vec3 = Math.abs(a[1]) >= 0.9 ? [1, 0, 0] : [0, 1, 0];
    const along = dot(helper, a);
    const axis = normalise([helper[0] - along * a[0], helper[1] - along * a[1], helper[2] - along * a[2]]);
    const angle = Math.PI * t;
    const c = Math.cos(angle);
    const s = Math.sin(angle);
    return [a[0] * c + axis[0] * s, a[1] * c + axis[1] * s, a[2] * c + axis[2] * s];
  }
  const s = Math.sin(omega);
  const wa = Math.sin((1 - t) * omega) / s;
  const wb = Math.sin(t * omega) / s;
  return [a[0] * wa + b[0] * wb, a[1] * wa + b[1] * wb, a[2] * wa + b[2] * wb];
}

export const DEFAULT_CAMERA: Camera = Object.freeze({ lat: 25, lon: 110, zoom: 1 });

// The camera that shows every point: centred on their mean direction, zoomed by the
// widest angle from the centre.
export function fittedCamera(points: readonly LatLon[]): Camera {
  if (points.length === 0) return { ...DEFAULT_CAMERA };
  const vectors = points.map((p) => toVector(p.lat, p.lon));
  const sum = vectors.reduce<Vec3>((acc, v) => [acc[0] + v[0], acc[1] + v[1], acc[2] + v[2]], [0, 0, 0]);
  if (Math.hypot(sum[0], sum[1], sum[2]) < EPSILON) return { lat: 25, lon: 110, zoom: 0.95 };
  const centre = normalise(sum);
  let widest = 0;
  for (const v of vectors) widest = Math.max(widest, Math.acos(clamp(dot(centre, v), -1, 1)));
  return {
    lat: Math.asin(clamp(centre[1], -1, 1)) / RAD,
    lon: Math.atan2(centre[0], centre[2]) / RAD,
    zoom: clamp(0.78 / Math.max(0.45, Math.sin(widest)), 0.85, 1.7),
  };
}

export interface Viewport {
  width: number;
  height: number;
  radius: number;
  cx: number;
  cy: number;
  cosLon: number;
  sinLon: number;
  cosLat: number;
  sinLat: number;
}

export function viewport(width: number, height: number, camera: Camera): Viewport {
  return {
    width,
    height,
    radius: Math.min(0.48 * width, 0.61 * height) * camera.zoom,
    cx: width / 2,
    cy: height / 2 + 0.12 * height,
    cosLon: Math.cos(camera.lon * RAD),
    sinLon: Math.sin(camera.lon * RAD),
    cosLat: Math.cos(camera.lat * RAD),
    sinLat: Math.sin(camera.lat * RAD),
  };
}

export interface Projected {
  x: number;
  y: number;
  z: number;
}

// Screen position and depth (visible when z > 0) of v lifted by `lift` above the surface.
export function project(view: Viewport, v: Vec3, lift = 1): Projected {
  const x = v[0] * view.cosLon - v[2] * view.sinLon;
  const w = v[0] * view.sinLon + v[2] * view.cosLon;
  const scale = view.radius * lift;
  return {
    x: view.cx + x * scale,
    y: view.cy - (v[1] * view.cosLat - w * view.sinLat) * scale,
    z: v[1] * view.sinLat + w * view.cosLat,
  };
}
