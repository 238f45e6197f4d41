import type { Metadata } from 'next';
import type { ReactNode } from 'react';
import { AppShell } from '../components/shell/AppShell';
import { I18nRoot } from '../components/shell/I18nRoot';
import { BOOT_EARLY_THEME, BOOT_LEGACY_KEYS } from '../lib/theme';
import './globals.css';

export const metadata: Metadata = {
  title: 'Quorvi',
  description: 'A modern network debugging tool powered by Quorvi Core',
  icons: { icon: '/favicon.ico' },
};

// The bridge to the back end; the query only busts caches (the shell ignores it).
const BRIDGE_SCRIPT = '/brask-compat.js?v=20261123-1';

// The boot scripts change the root and body classes before hydration, hence the
// suppressed warnings there.
export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="en-US" suppressHydrationWarning>
      <head>
        <script id="quorvi-boot-legacy-keys" dangerouslySetInnerHTML={{ __html: BOOT_LEGACY_KEYS }} />
        <script id="quorvi-boot-theme" dangerouslySetInnerHTML={{ __html: BOOT_EARLY_THEME }} />
        {/* A plain script in the head: it runs before the document is parsed, so before
            hydration. Loaded the framework's way, it was added only after the framework's
            own scripts had run, and hydration waited for that second load. */}
        <script src={BRIDGE_SCRIPT} />
      </head>
      <body suppressHydrationWarning>
        <I18nRoot>
          <AppShell>{children}</AppShell>
        </I18nRoot>
      </body>
    </html>
  );
}
