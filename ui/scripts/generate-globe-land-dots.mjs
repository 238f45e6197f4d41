#!/usr/bin/env node
// Builds public/dashboard/globe-land-dots.bin, the decorative land dots of the dot globe,
// from the Natural Earth 1:110m land polygons (public domain; the locked npm copy).
// Usage: node scripts/generate-globe-land-dots.mjs [output-file]
//
// The grid is near equal-area: rows 2.2 degrees apart from -88.90 to 82.70, each with cells in proportion to
// the circumference of its circle of latitude, odd rows shifted by half a cell so the
// dots interleave. A cell stays when its centre lies on land.
//
// File: a signed 32-bit big-endian count N, then N pairs of signed 16-bit big-endian
// latitude and longitude in hundredths of a degree.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { feature } from 'topojson-client';

const STEP = 2.2;
const FIRST_LATITUDE = -88.9;
const LAST_LATITUDE = 82.7;
const ROWS = Math.round((LAST_LATITUDE - FIRST_LATITUDE) / STEP) + 1;

// A ring whose longitudes are unwrapped so that no edge jumps more than half a turn. A ring
// around a pole (Antarctica) then spans a whole turn without closing: it is closed through
// the pole so that a planar test sees the area it encloses.
function unwrapRing(ring) {
  const points = [];
  let offset = 0;
  let previous = null;
  for (const [lon, lat] of ring) {
    if (previous !== null) {
      const delta = lon - previous;
      if (delta > 180) offset -= 360;
      else if (delta < -180) offset += 360;
    }
    previous = lon;
    points.push([lon + offset, lat]);
  }
  const first = points[0];
  const last = points[points.length - 1];
  if (Math.abs(last[0] - first[0]) > 180) {
    const meanLatitude = points.reduce((sum, p) => sum + p[1], 0) / points.length;
    const pole = meanLatitude < 0 ? -90 : 90;
    points.push([last[0], pole], [first[0], pole]);
  }
  const lons = points.map((p) => p[0]);
  const lats = points.map((p) => p[1]);
  return { points, box: [Math.min(...lons), Math.max(...lons), Math.min(...lats), Math.max(...lats)] };
}

function insideRing(ring, lon, lat) {
  const { points, box } = ring;
  if (lon < box[0] || lon > box[1] || lat < box[2] || lat > box[3]) return false;
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > lat !== yj > lat && lon < ((xj - xi) * (lat - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// A point on a ring's plane may sit one turn away from where the unwrapped ring lies.
function insideAnyTurn(points, lon, lat) {
  return insideRing(points, lon, lat) || insideRing(points, lon - 360, lat) || insideRing(points, lon + 360, lat);
}

function landPolygons(topology) {
  const land = feature(topology, topology.objects.land);
  const polygons = [];
  const features = land.type === 'FeatureCollection' ? land.features : [land];
  for (const item of features) {
    const geometry = item.geometry;
    const list = geometry.type === 'Polygon' ? [geometry.coordinates] : geometry.coordinates;
    for (const rings of list) polygons.push(rings.map(unwrapRing));
  }
  return polygons;
}

function onLand(polygons, lon, lat) {
  for (const [outer, ...holes] of polygons) {
    if (!insideAnyTurn(outer, lon, lat)) continue;
    if (holes.some((hole) => insideAnyTurn(hole, lon, lat))) continue;
    return true;
  }
  return false;
}

const hundredths = (value) => Math.round(value * 100);

export function landDots(topology) {
  const polygons = landPolygons(topology);
  const dots = [];
  for (let row = 0; row < ROWS; row++) {
    const lat = Number((FIRST_LATITUDE + row * STEP).toFixed(2));
    const cells = Math.max(1, Math.round((360 * Math.cos((lat * Math.PI) / 180)) / STEP));
    const shift = row % 2 === 1 ? 0.5 : 0;
    for (let k = 0; k < cells; k++) {
      const lon = -180 + ((k + shift) * 360) / cells;
      if (onLand(polygons, lon, lat)) dots.push([hundredths(lat), hundredths(lon)]);
    }
  }
  return dots;
}

export function encodeLandDots(dots) {
  const bytes = Buffer.alloc(4 + 4 * dots.length);
  bytes.writeInt32BE(dots.length, 0);
  dots.forEach(([lat, lon], i) => {
    bytes.writeInt16BE(lat, 4 + 4 * i);
    bytes.writeInt16BE(lon, 6 + 4 * i);
  });
  return bytes;
}

const here = dirname(fileURLToPath(import.meta.url));
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const require = createRequire(import.meta.url);
  const topology = JSON.parse(readFileSync(require.resolve('world-atlas/land-110m.json'), 'utf8'));
  const output = resolve(process.argv[2] ?? resolve(here, '../public/dashboard/globe-land-dots.bin'));
  const bytes = encodeLandDots(landDots(topology));
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, bytes);
  console.log(`${output}: ${(bytes.length - 4) / 4} dots, ${bytes.length} bytes`);
}
