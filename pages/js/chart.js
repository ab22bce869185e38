// A bar chart drawn as SVG: one bar per value with its label under it and its
// value over it, scaled to the largest value. Carries an accessible name and a
// text of each bar for a screen reader. The chart takes the width it is given
// without a stretching view box: each bar sits in its own slot, placed by
// percentage, so the text keeps its proportions at any width.
const SVG = 'http://www.w3.org/2000/svg';

function node(tag, attrs = {}, text) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
  if (text !== undefined) n.textContent = text;
  return n;
}

// bars: [{ label, value, title }]; name: the chart's accessible name.
export function barChart(name, bars, { height = 150, barWidth = 24 } = {}) {
  const svg = node('svg', { class: 'chart', width: '100%', height, role: 'img', 'aria-label': name });
  const top = 16;
  const bottom = 20;
  const plot = height - top - bottom;
  const max = Math.max(1, ...bars.map((b) => b.value));
  const slot = 100 / Math.max(1, bars.length);
  svg.append(node('line', { class: 'grid', x1: '0', x2: '100%', y1: top + plot + 0.5, y2: top + plot + 0.5 }));
  bars.forEach((b, i) => {
    const h = Math.round((b.value / max) * plot);
    const g = node('g', { 'data-label': b.label, 'data-value': b.value });
    g.append(node('title', {}, b.title ?? `${b.label}: ${b.value}`));
    // The slot: a nested viewport of its share of the width, the bar centred in it.
    const cell = node('svg', { x: `${slot * i}%`, width: `${slot}%`, height, overflow: 'visible' });
    cell.append(node('rect', { class: 'bar', x: '50%', y: top + plot - h, width: barWidth,
      height: Math.max(h, b.value > 0 ? 1 : 0), rx: 2, transform: `translate(${-barWidth / 2} 0)` }));
    if (b.value > 0) cell.append(node('text', { class: 'value', x: '50%', y: top + plot - h - 4, 'text-anchor': 'middle' }, String(b.value)));
    cell.append(node('text', { class: 'axis', x: '50%', y: height - 6, 'text-anchor': 'middle' }, b.label));
    g.append(cell);
    svg.append(g);
  });
  return svg;
}
