// A bar chart drawn as SVG: one bar per value with its label under it and its
// value over it, scaled to the largest value. Carries an accessible name and a
// text of each bar for a screen reader.
const SVG = 'http://www.w3.org/2000/svg';

function node(tag, attrs = {}, text) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
  if (text !== undefined) n.textContent = text;
  return n;
}

// bars: [{ label, value, title }]; name: the chart's accessible name.
export function barChart(name, bars, { width = 640, height = 150 } = {}) {
  const svg = node('svg', { class: 'chart', viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': name,
    preserveAspectRatio: 'none' });
  const top = 16;
  const bottom = 20;
  const plot = height - top - bottom;
  const max = Math.max(1, ...bars.map((b) => b.value));
  const slot = width / Math.max(1, bars.length);
  const barWidth = Math.max(4, Math.min(48, slot * 0.6));
  svg.append(node('line', { class: 'grid', x1: 0, x2: width, y1: top + plot + 0.5, y2: top + plot + 0.5 }));
  bars.forEach((b, i) => {
    const h = Math.round((b.value / max) * plot);
    const x = slot * i + (slot - barWidth) / 2;
    const g = node('g', { 'data-label': b.label, 'data-value': b.value });
    g.append(node('title', {}, b.title ?? `${b.label}: ${b.value}`));
    g.append(node('rect', { class: 'bar', x, y: top + plot - h, width: barWidth, height: Math.max(h, b.value > 0 ? 1 : 0), rx: 2 }));
    if (b.value > 0) g.append(node('text', { class: 'value', x: x + barWidth / 2, y: top + plot - h - 4, 'text-anchor': 'middle' }, String(b.value)));
    g.append(node('text', { class: 'axis', x: x + barWidth / 2, y: height - 6, 'text-anchor': 'middle' }, b.label));
    svg.append(g);
  });
  return svg;
}
