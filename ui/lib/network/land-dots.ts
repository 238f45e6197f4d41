// The land dots of the dot globe, read once per page load from the served file: a signed
// 32-bit big-endian count N, then N pairs of signed 16-bit big-endian latitude and
// longitude in hundredths of a degree.
export interface LandDot {
  lat: number;
  lon: number;
}

export const LAND_DOTS_PATH = '/dashboard/globe-land-dots.bin';
const MAX_DOTS = 100000;

export function parseLandDots(buffer: ArrayBuffer): LandDot[] {
  if (buffer.byteLength < 4) throw new Error('invalid_land_data');
  const view = new DataView(buffer);
  const count = view.getInt32(0, false);
  if (count < 0 || count > MAX_DOTS || buffer.byteLength !== 4 + 4 * count) throw new Error('invalid_land_data');
  const dots: LandDot[] = new Array(count);
  for (let i = 0; i < count; i++) {
    dots[i] = { lat: view.getInt16(4 + 4 * i, false) / 100, lon: view.getInt16(6 + 4 * i, false) / 100 };
  }
  return dots;
}

let loading: Promise<LandDot[]> | null = null;

// A failure forgets the promise, so the next globe tries again.
export function loadLandDots(): Promise<LandDot[]> {
  if (!loading) {
    loading = (async () => {
      const response = await fetch(LAND_DOTS_PATH);
      if (!response.ok) throw new Error('land_data_unavailable');
      return parseLandDots(await response.arrayBuffer());
    })();
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
