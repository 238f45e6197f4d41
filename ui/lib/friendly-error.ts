// The text a page shows for a failure: a missing bridge and a core that cannot be
// reached each become the page's own translated sentence; anything else is the failure's
// own text. Transport texts (socket paths, "os error 2", status prefixes) never reach
// the screen when the core is simply not running.
import { isRecord } from './bridge';
import { errorMessageOf, isMihomoUnavailableError } from './mihomo-client';

const RUNTIME_MISSING = ['Brask runtime is not available', 'not implemented in the Brask runtime'];
// Beyond the controller client's own test: the wording of older back ends and of the
// page's fetch.
const CORE_UNREACHABLE_LOWER = ['failed to fetch'];

// The failure's text: an error's message, a text, or a reply object's `error`,
// `message`, `statusText`, the `message` or `error` of its `data`, or its `text`.
export function failureText(error: unknown): string {
  const text = errorMessageOf(error);
  if (text) return text.trim();
  if (isRecord(error) && typeof error.text === 'string') return error.text.trim();
  return '';
}

export function isRuntimeMissing(error: unknown): boolean {
  const text = typeof error === 'string' ? error : failureText(error);
  return RUNTIME_MISSING.some((mark) => text.includes(mark));
}

export function isCoreUnreachable(error: unknown): boolean {
  const text = typeof error === 'string' ? error : failureText(error);
  if (!text) return false;
  if (isMihomoUnavailableError(text) || isMihomoUnavailableError(error)) return true;
  const lower = text.toLowerCase();
  return CORE_UNREACHABLE_LOWER.some((mark) => lower.includes(mark));
}

export interface FriendlyTexts {
  apiUnavailable: string; // the bridge (or the member) is missing
  serviceUnavailable: string; // the core is not running or cannot be reached
  fallback: string; // a failure without any text
}

export function friendlyError(error: unknown, texts: FriendlyTexts): string {
  const text = failureText(error);
  if (isRuntimeMissing(text)) return texts.apiUnavailable;
  if (isCoreUnreachable(text) || isCoreUnreachable(error)) return texts.serviceUnavailable;
  if (text) return text;
  if (error !== null && error !== undefined && typeof error !== 'object' && String(error).trim()) return String(error).trim();
  return texts.fallback;
}
