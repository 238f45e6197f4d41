'use client';
// A process's icon: the picture when the cache has one, else a neutral square with an
// application-window outline.
import { AppWindow } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isPngDataUrl, loadProcessIcon, processIconKey } from '../../lib/process-icons';

export function IconPicture({
  address,
  size = 20,
  title,
  onBroken,
}: {
  address?: string | null;
  size?: number;
  title?: string;
  onBroken?: () => void;
}) {
  if (address && isPngDataUrl(address)) {
    return (
      <img
        src={address}
        alt={title ?? ''}
        width={size}
        height={size}
        data-process-icon=""
        className="shrink-0 rounded-md object-contain"
        style={{ width: size, height: size }}
        onError={onBroken}
      />
    );
  }
  return (
    <span
      data-process-icon-placeholder=""
      className="inline-flex shrink-0 items-center justify-center rounded-md bg-slate-500/10 text-[hsl(var(--muted-foreground))]"
      style={{ width: size, height: size }}
    >
      <AppWindow style={{ width: size * 0.62, height: size * 0.62 }} />
    </span>
  );
}

export function ProcessIcon({ name, path, size = 20 }: { name?: string; path?: string; size?: number }) {
  const key = processIconKey(path, name);
  const [address, setAddress] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setAddress(null);
    if (key) {
      void loadProcessIcon(key).then((value) => {
        if (live) setAddress(value);
      });
    }
    return () => {
      live = false;
    };
  }, [key]);
  return <IconPicture address={address} size={size} title={name} />;
}
