'use client';
// The dialog around the reachability panel. It works out the current node itself when
// the opener does not know it, and mounts the panel only while open, so each opening
// starts from an idle list.
import { Play } from 'lucide-react';
import { lazy, Suspense, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { bridge, isRecord, onBridge } from '../../lib/bridge';
import { importMediaTestResults } from '../../lib/media-test';
import { cachedEntry } from '../../lib/network/exit-node';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '../ui/dialog';

const MediaTestPanel = lazy(() => import('./MediaTestPanel'));

const REFRESH_WINDOW_EVENTS = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];

function useDialogNode(open: boolean, given: string | undefined): string | null {
  const [node, setNode] = useState<string | null>(null);
  useEffect(() => {
    if (!open || given) return;
    let alive = true;
    const resolve = async () => {
      setNode(cachedEntry()?.node || null);
      try {
        const api = bridge();
        if (typeof api?.fetchConnectionsInfo !== 'function') return;
        const reply = await api.fetchConnectionsInfo();
        const name = isRecord(reply) && typeof reply.currentNode === 'string' ? reply.currentNode.trim() : '';
        if (alive && name) setNode(name);
      } catch {
        // the node stays as it was
      }
    };
    void resolve();
    const offNode = onBridge('onNodeChanged', () => void resolve());
    const offConfig = onBridge('onActiveConfigChanged', () => void resolve());
    for (const name of REFRESH_WINDOW_EVENTS) window.addEventListener(name, resolve);
    return () => {
      alive = false;
      offNode();
      offConfig();
      for (const name of REFRESH_WINDOW_EVENTS) window.removeEventListener(name, resolve);
    };
  }, [open, given]);
  return node;
}

export function MediaTestDialog({
  open,
  onOpenChange,
  currentNode,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  currentNode?: string;
}) {
  const { t } = useTranslation();
  const fetched = useDialogNode(open, currentNode);
  const node = currentNode || fetched || t('tools.unknownNode');
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="w-[min(760px,calc(100vw-32px))]" data-media-dialog="">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <Play size={18} />
            {t('tools.mediaTest.dialogTitle')}
          </DialogTitle>
          <DialogDescription>{t('tools.mediaTest.dialogDescription')}</DialogDescription>
        </DialogHeader>
        {open ? (
          <Suspense fallback={<div className="py-8 text-center text-sm">{t('common.loading')}</div>}>
            <MediaTestPanel currentNode={node} onTestComplete={importMediaTestResults} />
          </Suspense>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
