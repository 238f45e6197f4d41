import type { Metadata } from 'next';
import Script from 'next/script';
import type { ReactNode } from 'react';
import './globals.css';

export const metadata: Metadata = {
  title: 'Quorvi',
  description: 'A modern network debugging tool powered by Quorvi Core',
};

// The bridge to the back end; the query only busts caches (the shell ignores it).
const BRIDGE_SCRIPT = '/brask-compat.js?v=20261123-1';

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="en-US">
      <body>
        <Script src={BRIDGE_SCRIPT} strategy="beforeInteractive" />
        <header className="titlebar" data-brask-drag-region="">
          <span className="titlebar-mark" aria-hidden="true" />
          <span className="titlebar-name">Quorvi</span>
        </header>
        <main className="content">{children}</main>
      </body>
    </html>
  );
}
