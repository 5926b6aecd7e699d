// Where a tooltip goes: centred under its element, above it when it would end below the window,
// and never closer than 8 pixels to a side of the window.
export const tooltipGap = 6;
const margin = 8;

export function placeTooltip(
  anchor: { left: number; top: number; width: number; height: number },
  tip: { width: number; height: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const centred = anchor.left + anchor.width / 2 - tip.width / 2;
  const left = Math.max(margin, Math.min(centred, window.width - margin - tip.width));
  const below = anchor.top + anchor.height + tooltipGap;
  const top = below + tip.height <= window.height - margin ? below : Math.max(margin, anchor.top - tooltipGap - tip.height);
  return { left: Math.round(left), top: Math.round(top) };
}
