// The explorer's behaviour in the page. Every callback of the page runs this text with the
// page's models as variables (versions, nodes, lanes, stops, bars, replaced, points, arrows,
// slider, filter, superseded, details, status, x_range, plot) and then one of the actions
// below. Versions are drawn as bars (replaced: bars of superseded versions, hatched) or, when
// valid for an instant, as points.
//
// Text from events only ever reaches the page through Bokeh's text-only paths (data columns
// shown by the hover tool, PreText), never as HTML.
//
// window.orvelinExplorer holds what the page shows now, for people and tests alike:
// ready, drawn (versions drawn), asOf (text), selected (an id or null),
// ancestors and descendants (ids drawn in the file), versionsOfSelected (text).

const E = (window.orvelinExplorer ??= { ready: false, selected: null, ancestors: [], descendants: [] });
const V = versions.data;
const GREY = "#9ca3af";
const STRONG = "#111827";

function asOfMs() {
  return stops.data.ms[Math.round(slider.value)];
}

// A lane is refuted at `t` when it is refuted and its refutation time is unknown (NaN: as far
// back as the page knows) or not later than `t`.
function refutedAt(lane, t) {
  const at = lanes.data.refuted_at[lane];
  return lanes.data.refuted[lane] && (Number.isNaN(at) || at <= t);
}

function haystack() {
  E.haystack ??= V.id.map((id, i) => `${id}\n${V.type[i]}\n${V.data_text[i]}`.toLowerCase());
  return E.haystack;
}

// Breadth first from `start`, each node once, never the start itself (as the store walks).
function walk(graph, start) {
  const seen = new Set([start]);
  const order = [];
  let frontier = [start];
  while (frontier.length > 0) {
    const next = [];
    for (const node of frontier) {
      for (const neighbour of graph[node]) {
        if (!seen.has(neighbour)) {
          seen.add(neighbour);
          next.push(neighbour);
        }
      }
    }
    order.push(...next);
    frontier = next;
  }
  return order;
}

function named(order) {
  return order.filter((node) => nodes.data.name[node] !== null).map((node) => nodes.data.name[node]);
}

// The columns a drawn glyph copies from its version, for the hover tool and for tests.
const COLUMNS = [
  "k", "id", "type", "branch", "valid_from_text", "valid_to_text", "recorded_at_text",
  "confidence_text", "data_text", "links_text",
];

function emptyColumns() {
  const cols = {};
  for (const name of [...COLUMNS, "state", "left", "right", "top", "bottom", "x", "y", "fill_color",
                      "fill_alpha", "line_color", "line_width"]) {
    cols[name] = [];
  }
  return cols;
}

function arrowX() {
  return x_range.end - (x_range.end - x_range.start) * 0.008;
}

function placeArrows() {
  const ys = arrows.data.y;
  arrows.data = { x: ys.map(() => arrowX()), y: ys, color: arrows.data.color };
}

// How version i looks: its type's colour (grey on a refuted lane), paler when superseded;
// with a highlight, the selected event and its causes and effects outlined, the rest faded.
function style(i, old, grey, highlight) {
  const fill = grey ? GREY : V.color[i];
  const plain = { fill, alpha: old ? 0.3 : 0.85, line: fill, width: 1 };
  if (highlight === null) return plain;
  if (V.node[i] === highlight.node) return { fill, alpha: 1, line: STRONG, width: 3.5 };
  if (highlight.related.has(V.node[i])) return { fill, alpha: 0.95, line: STRONG, width: 2 };
  return { ...plain, alpha: 0.1 };
}

// Draws the versions the slider, the filter and the toggle select.
function refresh() {
  const t = asOfMs();
  const needle = filter.value_input.trim().toLowerCase();
  const hay = needle ? haystack() : null;
  const showOld = superseded.active;
  const highlight = E.highlight ?? null;
  const barCols = emptyColumns();
  const replacedCols = emptyColumns();
  const pointCols = emptyColumns();
  const arrowY = [];
  const arrowColor = [];
  for (let i = 0; i < V.id.length; i++) {
    if (V.recorded_ms[i] > t) continue;
    const old = !Number.isNaN(V.superseded_ms[i]) && V.superseded_ms[i] <= t;
    if (old && !showOld) continue;
    if (hay !== null && !hay[i].includes(needle)) continue;
    const grey = refutedAt(V.lane[i], t);
    const look = style(i, old, grey, highlight);
    const cols = V.point[i] ? pointCols : old ? replacedCols : barCols;
    for (const name of COLUMNS) cols[name].push(V[name][i]);
    cols.state.push([V.state[i], old ? "superseded at this time" : "", grey ? "refuted" : ""]
      .filter((s) => s).join(", "));
    cols.left.push(V.left_ms[i]);
    cols.right.push(V.right_ms[i]);
    cols.x.push(V.left_ms[i]);
    cols.y.push(V.row[i] + 0.5);
    cols.top.push(V.row[i] + 0.15);
    cols.bottom.push(V.row[i] + 0.85);
    cols.fill_color.push(look.fill);
    cols.fill_alpha.push(look.alpha);
    cols.line_color.push(look.line);
    cols.line_width.push(look.width);
    if (V.open[i]) {
      arrowY.push(V.row[i] + 0.5);
      arrowColor.push(grey ? GREY : STRONG);
    }
  }
  bars.data = barCols;
  replaced.data = replacedCols;
  points.data = pointCols;
  arrows.data = { x: arrowY.map(() => arrowX()), y: arrowY, color: arrowColor };
  E.drawn = barCols.k.length + replacedCols.k.length + pointCols.k.length;
  E.asOf = stops.data.text[Math.round(slider.value)];
  document.body.dataset.drawn = String(E.drawn);
  status.text = `${E.drawn} of the ${V.id.length} versions in this file drawn, as believed ${E.asOf}` +
    (needle ? `, matching "${filter.value_input.trim()}"` : "");
  E.ready = true;
}

function describeSelected(k) {
  const node = V.node[k];
  const lines = [`${V.id[k]}: versions in this file (every branch, in the order added)`];
  for (let i = 0; i < V.id.length; i++) {
    if (V.node[i] !== node) continue;
    lines.push(`  ${V.branch[i]}: valid ${V.valid_from_text[i]} to ${V.valid_to_text[i]}, ` +
      `recorded ${V.recorded_at_text[i]}, confidence ${V.confidence_text[i]}` +
      (V.state[i] ? ` (${V.state[i]})` : ""));
  }
  lines.push(`ancestors (${E.ancestors.length} in this file): ${E.ancestors.join(", ") || "none"}`);
  lines.push(`descendants (${E.descendants.length} in this file): ${E.descendants.join(", ") || "none"}`);
  return lines.join("\n");
}

function select(k) {
  if (k === null) {
    E.highlight = null;
    E.selected = null;
    E.ancestors = [];
    E.descendants = [];
    E.versionsOfSelected = "";
    details.text = "Click an event to highlight its causes and effects and list its versions.";
  } else {
    const node = V.node[k];
    const up = walk(nodes.data.causes, node);
    const down = walk(nodes.data.effects, node);
    E.highlight = { node, related: new Set([...up, ...down]) };
    E.selected = V.id[k];
    E.ancestors = named(up);
    E.descendants = named(down);
    E.versionsOfSelected = describeSelected(k);
    details.text = E.versionsOfSelected;
  }
  refresh();
}

// The drawn version under a tap at data coordinates (x, y): a bar containing it, or a point
// within a few pixels; null for empty space.
function hit(x, y) {
  const width = plot.inner_width > 0 ? plot.inner_width : 800;
  const slack = ((x_range.end - x_range.start) / width) * 7;
  for (const B of [bars.data, replaced.data]) {
    for (let r = B.k.length - 1; r >= 0; r--) {
      if (B.left[r] - slack <= x && x <= B.right[r] + slack && B.top[r] <= y && y <= B.bottom[r]) return B.k[r];
    }
  }
  const P = points.data;
  for (let r = P.k.length - 1; r >= 0; r--) {
    if (Math.abs(P.x[r] - x) <= slack && Math.abs(P.y[r] - y) <= 0.4) return P.k[r];
  }
  return null;
}
