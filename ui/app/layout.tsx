import type { Metadata } from 'next';
import Script from 'next/script';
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
      </head>
      <body suppressHydrationWarning>
        <Script src={BRIDGE_SCRIPT} strategy="beforeInteractive" />
        <I18nRoot>
          <AppShell>{children}</AppShell>
        </I18nRoot>
      </body>
    </html>
  );
}
