// Texts kept beside the main dictionaries: each leaf is [English, Chinese]; `uiMessages`
// maps Chinese source texts to English. Split into the two dictionaries' shape and merged
// into them before i18next starts.
export type Pairs = { [key: string]: Pairs | readonly [string, string] };

export function splitPairs(tree: Pairs, index: 0 | 1): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(tree)) {
    out[key] = Array.isArray(value) ? value[index] : splitPairs(value as Pairs, index);
  }
  return out;
}

export function mergeInto(target: Record<string, unknown>, extra: Record<string, unknown>) {
  for (const [key, value] of Object.entries(extra)) {
    const current = target[key];
    if (value && typeof value === 'object' && current && typeof current === 'object') {
      mergeInto(current as Record<string, unknown>, value as Record<string, unknown>);
    } else {
      target[key] = value;
    }
  }
}

export function mergeTexts(
  dictionaries: Record<'en-US' | 'zh-CN', object>,
  pairs: Pairs,
  uiMessages: Record<string, string>,
) {
  mergeInto(dictionaries['en-US'] as Record<string, unknown>, { ...splitPairs(pairs, 0), uiMessages });
  const zh: Record<string, string> = {};
  for (const key of Object.keys(uiMessages)) zh[key] = key;
  mergeInto(dictionaries['zh-CN'] as Record<string, unknown>, { ...splitPairs(pairs, 1), uiMessages: zh });
}
