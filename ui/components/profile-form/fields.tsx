'use client';
// Small form controls of the profile pages' forms. Each writes exactly one key (a dotted
// path reaches into nested objects, which are copied, never changed in place).
/* eslint-disable @typescript-eslint/no-explicit-any */
import { FIELD } from './styles';

export function getPath(object: any, path: string): any {
  return path.split('.').reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), object);
}

export function setPath(object: any, path: string, value: any): any {
  const [head, ...rest] = path.split('.');
  const base = object && typeof object === 'object' ? object : {};
  if (!rest.length) return { ...base, [head]: value };
  return { ...base, [head]: setPath(base[head], rest.join('.'), value) };
}

export type FieldKind = 'switch' | 'switchOnUnlessFalse' | 'select' | 'number' | 'text' | 'password' | 'lines' | 'csv' | 'numcsv';

export interface FieldInfo {
  key: string;
  kind: FieldKind;
  label: string;
  desc?: string;
  options?: Array<string | [string, string]>;
  shown?: unknown; // what the field shows while the key is absent
  fallback?: number; // a number field's value for text that is no number
  placeholder?: string;
  when?: (object: any) => boolean;
}

export function Row({ label, desc, children }: { label: string; desc?: string; children: React.ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-4 py-2">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{label}</div>
        {desc ? <div className="text-xs opacity-60">{desc}</div> : null}
      </div>
      <div className="w-[min(360px,55%)] shrink-0">{children}</div>
    </div>
  );
}

export function Switch({ checked, onChange, label }: { checked: boolean; onChange: (v: boolean) => void; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
      className={`relative h-6 w-11 rounded-full transition ${checked ? 'bg-accent-blue' : 'bg-black/20 dark:bg-white/20'}`}
    >
      <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition ${checked ? 'left-[22px]' : 'left-0.5'}`} />
    </button>
  );
}

// Lines are kept as typed (blank lines too) until the save drops them.
const asLines = (value: unknown) => (Array.isArray(value) ? value.join('\n') : value == null ? '' : String(value));

export function Field({ field: info, object, onChange, t }: { field: FieldInfo; object: any; onChange: (next: any) => void; t: (k: string) => string }) {
  const raw = getPath(object, info.key);
  const write = (value: any) => onChange(setPath(object, info.key, value));
  let control: React.ReactNode;
  switch (info.kind) {
    case 'switch':
      control = <Switch label={info.label} checked={raw === undefined ? info.shown === true : raw === true} onChange={write} />;
      break;
    case 'switchOnUnlessFalse':
      control = <Switch label={info.label} checked={raw !== false} onChange={write} />;
      break;
    case 'select':
      control = (
        <select className={FIELD} value={raw === undefined || raw === null ? String(info.shown ?? '') : String(raw)} onChange={(e) => write(e.target.value)} data-key={info.key}>
          {(info.options ?? []).map((o) => {
            const [value, label] = Array.isArray(o) ? o : [o, o];
            return (
              <option key={value} value={value}>
                {label}
              </option>
            );
          })}
        </select>
      );
      break;
    case 'number':
      control = (
        <input
          className={FIELD}
          inputMode="numeric"
          data-key={info.key}
          value={raw === undefined || raw === null ? String(info.shown ?? '') : String(raw)}
          onChange={(e) => {
            const n = Number.parseInt(e.target.value, 10);
            write(Number.isFinite(n) ? n : (info.fallback ?? 0));
          }}
        />
      );
      break;
    case 'lines':
      control = (
        <textarea
          className={`${FIELD} font-mono`}
          rows={3}
          data-key={info.key}
          placeholder={info.placeholder}
          value={raw === undefined ? asLines(info.shown) : asLines(raw)}
          onChange={(e) => write(e.target.value.split('\n'))}
        />
      );
      break;
    case 'csv':
      control = (
        <input
          className={FIELD}
          data-key={info.key}
          placeholder={info.placeholder}
          value={Array.isArray(raw) ? raw.join(',') : raw == null ? '' : String(raw)}
          onChange={(e) => write(e.target.value.split(',').map((s) => s.trim()).filter(Boolean))}
        />
      );
      break;
    case 'numcsv':
      control = (
        <input
          className={FIELD}
          data-key={info.key}
          placeholder={info.placeholder}
          value={Array.isArray(raw) ? raw.join(',') : raw == null ? '' : String(raw)}
          onChange={(e) => write(e.target.value.split(',').map((s) => Number.parseInt(s.trim(), 10) || 0))}
        />
      );
      break;
    default:
      control = (
        <input
          className={FIELD}
          type={info.kind === 'password' ? 'password' : 'text'}
          autoComplete="off"
          data-key={info.key}
          placeholder={info.placeholder}
          value={raw == null ? String(info.shown ?? '') : String(raw)}
          onChange={(e) => write(e.target.value)}
        />
      );
  }
  return (
    <Row label={t(info.label)} desc={info.desc ? t(info.desc) : undefined}>
      {control}
    </Row>
  );
}
