// The pages' own texts, merged key by key into the dictionaries. They load beside the
// page code (see `loadPageTexts`), so the shell's first frame does not parse them.
import type { i18n as I18n } from 'i18next';
import { mergeTexts } from './merge';
import { networkTexts } from './network-texts';
import { networkToolsMessages, networkToolsTexts } from './network-tools';
import { profilePagesMessages, profilePagesTexts } from './profile-pages';
import { settingsPageMessages, settingsPageTexts } from './settings-page';
import { throughputEnUS, throughputZhCN } from './tools-throughput';

export function installPageTexts(dictionaries: Record<'en-US' | 'zh-CN', object>, i18n: I18n) {
  mergeTexts(dictionaries, profilePagesTexts, profilePagesMessages);
  mergeTexts(dictionaries, settingsPageTexts, settingsPageMessages);
  mergeTexts(dictionaries, networkToolsTexts, networkToolsMessages);
  mergeTexts(dictionaries, networkTexts, {});
  // Handed to i18next as well: its store may hold copies of the dictionaries.
  for (const language of ['en-US', 'zh-CN'] as const) {
    i18n.addResourceBundle(language, 'translation', dictionaries[language], true, true);
  }
  i18n.addResourceBundle('en-US', 'translation', throughputEnUS, true, false);
  i18n.addResourceBundle('zh-CN', 'translation', throughputZhCN, true, false);
}
