'use client';
import { useTranslation } from 'react-i18next';
import { currentLanguage } from '../../lib/i18n';
import { changelogLine, openReleaseUrl, releasesPage, type Release } from '../../lib/update-check';
import { Button } from '../ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../ui/dialog';

function formatDate(text: string): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  return new Date(time).toLocaleString(currentLanguage());
}

export function UpdateDialog({
  offer,
  open,
  onOpenChange,
}: {
  offer: { release: Release; currentVersion: string } | null;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}) {
  const { t } = useTranslation();
  if (!offer) return null;
  const { release, currentVersion } = offer;
  const lines = release.body ? release.body.split(/\r?\n/) : [];
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent data-update-dialog="">
        <DialogHeader>
          <DialogTitle>{t('settings.updateAvailableTitle')}</DialogTitle>
          <DialogDescription>
            {t('settings.updateAvailableDesc', {
              latest: release.displayVersion || `v${release.version}`,
              current: currentVersion,
            })}
          </DialogDescription>
          {release.publishedAt ? (
            <p className="text-xs opacity-70">{t('settings.updatePublishedAt', { date: formatDate(release.publishedAt) })}</p>
          ) : null}
        </DialogHeader>
        <h3 className="text-sm font-semibold">{t('settings.updateChangelog')}</h3>
        <div className="mt-2 max-h-72 overflow-auto rounded-[16px] bg-black/5 p-3 dark:bg-white/5">
          {lines.length === 0 ? (
            <p className="text-sm opacity-70">{t('settings.updateNoChangelog')}</p>
          ) : (
            lines.map((line, i) => (
              <div key={i} className="whitespace-pre-wrap break-words font-mono text-xs leading-5" data-changelog-line="">
                {changelogLine(line).map((part, j) =>
                  'href' in part ? (
                    <a
                      key={j}
                      href={part.href}
                      className="text-primary underline"
                      onClick={(event) => {
                        event.preventDefault();
                        void openReleaseUrl(part.href);
                      }}
                    >
                      {part.label}
                    </a>
                  ) : (
                    <span key={j}>{part.text}</span>
                  ),
                )}
              </div>
            ))
          )}
        </div>
        <DialogFooter>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            {t('settings.updateLater')}
          </Button>
          <Button
            variant="primary"
            data-update-view=""
            onClick={() => {
              void openReleaseUrl(release.url || releasesPage());
            }}
          >
            {t('settings.updateViewRelease')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
