'use client';
// The marks of the two AI service formats: a glyph drawn in the current colour, and a
// badge (a rounded square in the format's colour with the glyph in white).
import type { AiFormat } from '../../lib/ai/store';

export const FORMAT_COLORS: Record<AiFormat, string> = { openai: '#10a37f', claude: '#d97757' };
export const FORMAT_NAMES: Record<AiFormat, string> = { openai: 'OpenAI', claude: 'Claude' };

export function OpenAiGlyph({ size = 20 }: { size?: number }) {
  // Six interlocking petals around a hexagonal centre.
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
      {[0, 60, 120, 180, 240, 300].map((angle) => (
        <path key={angle} d="M12 3.2c2.6 0 4.6 2 4.6 4.5v4.6" transform={`rotate(${angle} 12 12)`} strokeLinecap="round" />
      ))}
    </svg>
  );
}

export function ClaudeGlyph({ size = 20 }: { size?: number }) {
  // A radiating burst of rays.
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      {Array.from({ length: 12 }, (_, i) => (
        <rect key={i} x="11.1" y="2" width="1.8" height="8.2" rx="0.9" transform={`rotate(${i * 30} 12 12)`} />
      ))}
    </svg>
  );
}

export function FormatGlyph({ format, size = 20 }: { format: AiFormat; size?: number }) {
  return format === 'claude' ? <ClaudeGlyph size={size} /> : <OpenAiGlyph size={size} />;
}

export function FormatBadge({ format, size = 32 }: { format: AiFormat; size?: number }) {
  return (
    <span
      data-format-badge={format}
      className="inline-flex shrink-0 items-center justify-center text-white"
      style={{ width: size, height: size, borderRadius: Math.round(size * 0.28), background: FORMAT_COLORS[format] }}
    >
      <FormatGlyph format={format} size={Math.round(size * 0.6)} />
    </span>
  );
}
