// The connection verdict from the voice session's own measurements.
import type { VoiceStatus } from './voice.svelte';

export type Verdict = 'good' | 'fair' | 'poor' | 'unknown';
export type Metric = 'rtt' | 'loss' | 'jitter';

/** A measurement at or above "fair" is fair, at or above "poor" is poor. */
export const QUALITY_THRESHOLDS: Record<Metric, { fair: number; poor: number }> = {
  rtt: { fair: 120, poor: 250 },
  loss: { fair: 1.5, poor: 5 },
  jitter: { fair: 20, poor: 40 }
};

export function rateMetric(metric: Metric, value: number | null | undefined): Verdict {
  if (value == null || !Number.isFinite(value)) return 'unknown';
  const t = QUALITY_THRESHOLDS[metric];
  return value >= t.poor ? 'poor' : value >= t.fair ? 'fair' : 'good';
}

/** The worst rated metric; a metric without a value does not pull the verdict down. */
export function voiceQuality(status: VoiceStatus | null): Verdict {
  if (!status || status.phase !== 'connected') return 'unknown';
  const rated = [
    rateMetric('rtt', status.rtt_ms),
    rateMetric('loss', status.network?.loss_percent),
    rateMetric('jitter', status.network?.jitter_ms)
  ];
  return (['poor', 'fair', 'good'] as const).find((v) => rated.includes(v)) ?? 'unknown';
}
