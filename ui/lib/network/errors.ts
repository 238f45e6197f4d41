// The text of a failure: a rejected bridge call carries a plain string, code throws an
// Error, and a refused reply is an object with `error` or `message`.
import { isRecord } from '../bridge';

export function failureText(reason: unknown, fallback = 'failed'): string {
  if (typeof reason === 'string' && reason) return reason;
  if (reason instanceof Error && reason.message) return reason.message;
  if (isRecord(reason)) {
    for (const key of ['error', 'message'] as const) {
      const value = reason[key];
      if (typeof value === 'string' && value) return value;
    }
  }
  return fallback;
}

// A reply with `success` false is a failed call, the fallback reply of a name that the
// back end does not serve included.
export function refusedReply(reply: unknown): boolean {
  return isRecord(reply) && reply.success === false;
}
