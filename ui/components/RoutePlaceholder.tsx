'use client';
// The skeleton drawn while a page's code loads and before the shell is mounted.
import { usePathname } from 'next/navigation';
import { normalizePath } from '../lib/routes';

function Block({ className = '', style }: { className?: string; style?: React.CSSProperties }) {
  return <div data-placeholder-block="" className={`skeleton ${className}`} style={style} />;
}

function Rows({ count, height = 44 }: { count: number; height?: number }) {
  return (
    <div className="skeleton-stack">
      {Array.from({ length: count }, (_, i) => (
        <Block key={i} style={{ height }} />
      ))}
    </div>
  );
}

export function placeholderKind(path: string): string {
  const p = normalizePath(path);
  const under = (r: string) => p === r || p.startsWith(r + '/');
  if (p === '/') return 'dashboard';
  if (under('/nodes')) return 'nodes';
  if (under('/subscriptions')) return 'subscriptions';
  if (under('/connections')) return 'connections';
  if (under('/match-rules') || under('/providers')) return 'compact';
  if (under('/external-resources')) return 'cards';
  if (under('/settings') || under('/overrides')) return 'form';
  if (under('/logs')) return 'logs';
  if (under('/ai-assistant')) return 'assistant';
  return 'compact';
}

export function RoutePlaceholder({ path }: { path?: string }) {
  const current = usePathname();
  const kind = placeholderKind(path ?? current ?? '/');
  let body: React.ReactNode;
  switch (kind) {
    case 'dashboard':
      body = (
        <div className="skeleton-grid skeleton-grid-dashboard">
          {Array.from({ length: 5 }, (_, i) => (
            <Block key={i} style={{ height: i === 0 ? 288 + 16 : 144 }} />
          ))}
        </div>
      );
      break;
    case 'nodes':
      body = (
        <>
          <Block className="skeleton-header" style={{ height: 56 }} />
          <div className="skeleton-grid">
            {Array.from({ length: 6 }, (_, i) => (
              <Block key={i} style={{ height: 144 }} />
            ))}
          </div>
        </>
      );
      break;
    case 'subscriptions':
      body = (
        <>
          <Block className="skeleton-header" style={{ height: 56 }} />
          <Rows count={4} height={96} />
        </>
      );
      break;
    case 'connections':
      body = (
        <>
          <Block className="skeleton-header" style={{ height: 40 }} />
          <Rows count={10} height={36} />
        </>
      );
      break;
    case 'cards':
      body = (
        <div className="skeleton-grid">
          {Array.from({ length: 4 }, (_, i) => (
            <Block key={i} style={{ height: 120 }} />
          ))}
        </div>
      );
      break;
    case 'form':
      body = (
        <>
          {Array.from({ length: 3 }, (_, i) => (
            <div key={i} className="skeleton-section">
              <Block style={{ height: 24, width: 180 }} />
              <Rows count={3} height={48} />
            </div>
          ))}
        </>
      );
      break;
    case 'logs':
      body = (
        <>
          <Block className="skeleton-header" style={{ height: 44 }} />
          <div className="skeleton-stack">
            {Array.from({ length: 9 }, (_, i) => (
              <Block key={i} style={{ height: 14, width: `${60 + ((i * 37) % 40)}%` }} />
            ))}
          </div>
        </>
      );
      break;
    case 'assistant':
      body = (
        <div className="skeleton-assistant">
          <Block style={{ width: 220, height: '100%' }} />
          <Block style={{ flex: 1, height: '100%' }} />
        </div>
      );
      break;
    default:
      body = <Rows count={8} height={40} />;
  }
  return (
    <div className="route-placeholder" data-placeholder={kind} aria-busy="true">
      {body}
    </div>
  );
}
