'use client';
// The full service reachability test: 30 services one after another, badges with
// tooltips and logs, a group filter, and a report image to download or copy.
import { AlertTriangle, Check, FileText, Loader2, Share2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { bridge } from '../../lib/bridge';
import { downloadLink } from '../../lib/download-link';
import { currentLanguage, translateMessage as tm } from '../../lib/i18n';
import {
  ALL_GROUPS,
  badgeOf,
  initialResults,
  MEDIA_SERVICE_GROUPS,
  reportFileName,
  reportHtml,
  runPanel,
  servicesOf,
  type Badge,
  type MediaServiceResult,
} from '../../lib/media-test';
import { showNotice } from '../../lib/notice';
import { Button } from '../ui/button';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '../ui/dialog';

const BADGE_CLASSES: Record<Badge['colour'], string> = {
  green: 'bg-emerald-500/15 text-emerald-600 dark:text-emerald-400',
  yellow: 'bg-amber-500/15 text-amber-600 dark:text-amber-400',
  red: 'bg-red-500/15 text-red-600 dark:text-red-400',
  blue: 'bg-info/15 text-info',
  grey: 'bg-slate-500/15 text-slate-600 dark:text-slate-300',
  lightgrey: 'bg-slate-400/10 text-slate-400',
};

const BORDERS: Record<string, string> = {
  checking: 'border-accent-blue',
  success: 'border-emerald-400',
  partial: 'border-amber-400',
  error: 'border-red-400',
};

function BadgeIcon({ icon }: { icon: Badge['icon'] }) {
  if (icon === 'check') return <Check size={12} />;
  if (icon === 'cross') return <X size={12} />;
  if (icon === 'loader') return <Loader2 size={12} className="animate-spin" />;
  return <AlertTriangle size={12} />;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function loadImage(src: string): Promise<string | null> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(src);
    image.onerror = () => resolve(null);
    image.src = src;
  });
}

async function renderReport(html: string): Promise<string> {
  const host = document.createElement('div');
  Object.assign(host.style, { position: 'fixed', left: '-10000px', top: '0', width: '720px', background: '#ffffff' });
  host.innerHTML = html;
  document.body.appendChild(host);
  try {
    await sleep(500);
    const { default: html2canvas } = await import('html2canvas');
    const canvas = await html2canvas(host, { backgroundColor: '#ffffff', scale: 2, useCORS: true, allowTaint: false });
    return canvas.toDataURL('image/png');
  } finally {
    host.remove();
  }
}

async function copyImage(dataUrl: string) {
  try {
    const blob = await (await fetch(dataUrl)).blob();
    const Item = (window as unknown as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem;
    if (!Item || !navigator.clipboard?.write) throw new Error('clipboard image items unavailable');
    await navigator.clipboard.write([new Item({ [blob.type || 'image/png']: blob })]);
  } catch {
    // The selection fallback: a temporary copy of the image, selected, and the copy command.
    const holder = document.createElement('div');
    holder.contentEditable = 'true';
    Object.assign(holder.style, { position: 'fixed', left: '-10000px', top: '0' });
    const image = document.createElement('img');
    image.src = dataUrl;
    holder.appendChild(image);
    document.body.appendChild(holder);
    try {
      const range = document.createRange();
      range.selectNode(image);
      const selection = window.getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
      if (!document.execCommand('copy')) throw new Error('execCommand失败');
      selection?.removeAllRanges();
    } finally {
      holder.remove();
    }
  }
}

function ServiceCard({ result, onLog }: { result: MediaServiceResult; onLog: () => void }) {
  const badge = badgeOf(result);
  const finished = result.status !== 'idle' && result.status !== 'checking';
  const meta = [result.region, typeof result.checkTime === 'number' ? `${result.checkTime}ms` : null].filter(Boolean);
  const tooltip = [
    `${tm(result.name)}${badge.text ? ` (${badge.text})` : ''}`,
    result.message,
    result.region ? `${tm('解锁区域:')} ${result.region}` : null,
    typeof result.checkTime === 'number' ? `${tm('检测耗时:')} ${result.checkTime}ms` : null,
    result.dnsStatus ? `${tm('DNS解析:')} ${tm(result.dnsStatus.resolved ? '已解析' : '解析失败')}` : null,
  ]
    .filter(Boolean)
    .join('\n');
  return (
    <div
      data-media-service={result.name}
      data-status={result.status}
      data-message={result.message}
      className={`flex items-center justify-between gap-2 rounded-[14px] border bg-[hsl(var(--card))] px-3 py-2 ${
        BORDERS[result.status] ?? 'border-[hsl(var(--border))]'
      }`}
    >
      <div className="min-w-0">
        <div className="truncate text-sm font-medium">{tm(result.name)}</div>
        <div className="text-[11px] text-[hsl(var(--muted-foreground))]">{meta.join(' • ')}</div>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <span
          title={tooltip}
          data-badge=""
          className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium ${BADGE_CLASSES[badge.colour]}`}
        >
          <BadgeIcon icon={badge.icon} />
          {badge.text}
        </span>
        {finished ? (
          <button type="button" data-log-button="" title={tm('检测日志')} onClick={onLog} className="rounded p-1 opacity-60 hover:opacity-100">
            <FileText size={13} />
          </button>
        ) : null}
      </div>
    </div>
  );
}

export default function MediaTestPanel({
  currentNode,
  onTestComplete,
}: {
  currentNode: string;
  onTestComplete?: (results: MediaServiceResult[]) => void;
}) {
  const [results, setResults] = useState<MediaServiceResult[]>(initialResults);
  const [testing, setTesting] = useState(false);
  const [progress, setProgress] = useState(0);
  const [endTime, setEndTime] = useState<number | null>(null);
  const [filter, setFilter] = useState<string>(ALL_GROUPS);
  const [reportAllowed, setReportAllowed] = useState(false);
  const [reportBusy, setReportBusy] = useState(false);
  const [reportImage, setReportImage] = useState<string | null>(null);
  const [reportOpen, setReportOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const [log, setLog] = useState<MediaServiceResult | null>(null);
  const mounted = useRef(true);
  const node = useRef(currentNode);
  node.current = currentNode;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const start = async () => {
    if (testing) return;
    setTesting(true);
    setProgress(0);
    setEndTime(null);
    setReportAllowed(false);
    setReportImage(null);
    const api = bridge();
    const test =
      typeof api?.testMediaStreaming === 'function'
        ? (name: string, address: string) => api.testMediaStreaming(name, address) as Promise<unknown>
        : null;
    const outcome = await runPanel(results, filter, {
      test,
      node: node.current,
      sleep,
      toast: (type, message) => showNotice({ type, message }),
      update: (list, value) => {
        if (!mounted.current) return;
        setResults(list);
        setProgress(value);
      },
    });
    if (mounted.current) {
      setResults(outcome.results);
      setTesting(false);
      setProgress(100);
      setEndTime(Date.now());
      setReportAllowed(outcome.reportAllowed);
    }
    onTestComplete?.(outcome.results);
  };

  const share = async () => {
    if (reportBusy) return;
    setReportBusy(true);
    try {
      const logo = await loadImage('/logo.png');
      const html = reportHtml({ results, node: node.current, endTime, language: currentLanguage(), logo, now: new Date() });
      const image = await renderReport(html);
      setReportImage(image);
      setReportOpen(true);
    } catch (error) {
      showNotice({ type: 'error', message: tm('生成报告图片失败: {{p0}}', { p0: error instanceof Error ? error.message : String(error) }) });
    } finally {
      setReportBusy(false);
    }
  };

  const flash = (set: (v: boolean) => void) => {
    set(true);
    setTimeout(() => set(false), 2000);
  };

  const copy = async () => {
    if (!reportImage) return;
    try {
      await copyImage(reportImage);
      flash(setCopied);
      showNotice({ type: 'success', message: tm('测试报告图片已复制') });
    } catch {
      flash(setCopyFailed);
      showNotice({ type: 'error', message: tm('复制图片失败，请尝试下载图片') });
    }
  };

  const visible = results.filter((r) => servicesOf(filter).includes(r.name));
  const anyResult = results.some((r) => r.status !== 'idle');
  const startLabel = testing ? tm('检测中...') : anyResult ? tm('重新检测') : tm('开始检测');

  return (
    <div className="flex flex-col gap-3" data-media-panel="">
      {testing ? (
        <div className="flex items-center gap-2" data-progress={progress}>
          <div className="h-2 flex-1 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
            <div className="h-full bg-accent-blue transition-all" style={{ width: `${progress}%` }} />
          </div>
          <span className="w-10 text-right text-xs">{progress}%</span>
        </div>
      ) : null}
      <div className="text-sm" data-panel-node="">
        <span className="text-[hsl(var(--muted-foreground))]">{tm('当前节点:')}</span>{' '}
        <span className="font-medium">{currentNode || tm('未选择')}</span>
      </div>
      <div className="flex flex-wrap gap-1.5">
        {[ALL_GROUPS, ...MEDIA_SERVICE_GROUPS].map((group) => (
          <button
            key={group}
            type="button"
            data-media-filter={group}
            aria-pressed={filter === group}
            disabled={testing}
            onClick={() => setFilter(group)}
            className={`rounded-full px-3 py-1 text-xs transition disabled:opacity-60 ${
              filter === group ? 'bg-accent-blue text-white' : 'bg-black/5 dark:bg-white/10'
            }`}
          >
            {tm(group)}
          </button>
        ))}
      </div>
      <div className="grid max-h-[46vh] grid-cols-2 gap-2 overflow-y-auto pr-1">
        {visible.map((r) => (
          <ServiceCard key={r.name} result={r} onLog={() => setLog(r)} />
        ))}
      </div>
      {visible.length > 6 ? (
        <div className="text-center text-[11px] text-[hsl(var(--muted-foreground))]">{tm('上下滚动查看更多服务')}</div>
      ) : null}
      <div className="flex justify-end gap-2">
        {reportAllowed && !testing ? (
          <Button variant="outline" data-media-share="" disabled={reportBusy} onClick={() => void share()}>
            {reportBusy ? <Loader2 size={14} className="animate-spin" /> : <Share2 size={14} />}
            {reportBusy ? tm('生成报告...') : tm('分享报告')}
          </Button>
        ) : null}
        <Button data-media-start="" disabled={testing} onClick={() => void start()}>
          {testing ? <Loader2 size={14} className="animate-spin" /> : null}
          {startLabel}
        </Button>
      </div>

      <Dialog open={log !== null} onOpenChange={(open) => (open ? undefined : setLog(null))}>
        <DialogContent className="w-[min(640px,calc(100vw-32px))]">
          <DialogHeader>
            <DialogTitle>
              {log ? tm(log.name) : ''} {tm('检测日志')}
            </DialogTitle>
            <DialogDescription>
              {tm('节点:')} {currentNode}
            </DialogDescription>
          </DialogHeader>
          <pre className="max-h-[50vh] overflow-auto whitespace-pre-wrap rounded-[12px] bg-black/5 p-3 text-xs dark:bg-white/5">
            {log?.logContent || tm('加载中...')}
          </pre>
        </DialogContent>
      </Dialog>

      <Dialog open={reportOpen} onOpenChange={setReportOpen}>
        <DialogContent data-media-report="">
          <DialogHeader>
            <DialogTitle>{tm('测试报告')}</DialogTitle>
            <DialogDescription>{tm('点击下方按钮获取完整报告')}</DialogDescription>
          </DialogHeader>
          {reportImage ? (
            <div className="relative max-h-[40vh] overflow-hidden rounded-[12px] border border-[hsl(var(--border))]">
              <img src={reportImage} alt="" className="w-full" />
              <div className="pointer-events-none absolute inset-x-0 bottom-0 h-24 bg-gradient-to-t from-[hsl(var(--popover))] to-transparent" />
            </div>
          ) : null}
          <div className="mt-4 flex justify-end gap-2">
            <Button
              variant="outline"
              data-report-download=""
              onClick={() => {
                if (!reportImage) return;
                try {
                  downloadLink(reportImage, reportFileName(new Date()));
                  showNotice({ type: 'success', message: tm('测试报告图片已下载') });
                } catch (error) {
                  showNotice({ type: 'error', message: error instanceof Error ? error.message : String(error) });
                }
              }}
            >
              {tm('下载图片')}
            </Button>
            <Button data-report-copy="" disabled={copied || copyFailed} onClick={() => void copy()}>
              {copied ? tm('已复制') : copyFailed ? tm('复制失败') : tm('复制图片')}
            </Button>
          </div>
        </DialogContent>
      </Dialog>
    </div>
  );
}
