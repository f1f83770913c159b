"use strict";
// The page of a pelagrin recording or ensemble: plain canvas drawing over the data embedded above.
(async function () {
  const data = JSON.parse(document.getElementById("pelagrin-data").textContent);
  const page = document.getElementById("page");
  const ROWS = data.rows, COLS = data.cols, FRAME = data.frame;
  const LAND = [217, 201, 163], WATER = [212, 233, 247];
  const PARTICLE = "#d81b60";  // a magenta that viridis never uses, apart for every kind of colour vision
  const BOUNDARY = "#e69f00";  // the uncertainty boundary: an orange apart from the particles and from viridis
  const MARGIN = { left: 62, right: 26, top: 8, bottom: 36 };
  const TYPES = { u1: Uint8Array, u2: Uint16Array, u4: Uint32Array, f4: Float32Array };

  async function unpack(packed) {
    const text = atob(packed.data);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new TYPES[packed.dtype](await new Response(stream).arrayBuffer());
  }

  const arrays = {};
  await Promise.all(Object.entries(data.arrays).map(async ([name, packed]) => { arrays[name] = await unpack(packed); }));
  const grid = arrays.grid;  // rows x cols: 1 water, 0 anything else
  const viridis = new Uint8Array(data.viridis.match(/../g).map((pair) => parseInt(pair, 16)));

  function element(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (key === "text") node.textContent = value; else node.setAttribute(key, value);
    }
    node.append(...children);
    return node;
  }

  function colourOf(value, vmin, vmax) {
    const t = vmax > vmin ? Math.min(1, Math.max(0, (value - vmin) / (vmax - vmin))) : 1;
    const k = 3 * Math.round(t * 255);
    return [viridis[k], viridis[k + 1], viridis[k + 2]];
  }

  function number(value) {
    if (!Number.isFinite(value)) return "none";
    if (value === 0) return "0";
    const size = Math.abs(value);
    return size >= 1e5 || size < 1e-3 ? value.toExponential(3) : String(Number(value.toFixed(4)));
  }

  function degrees(value, positive, negative) {
    return `${Number(Math.abs(value).toFixed(4))}°${value >= 0 ? positive : negative}`;
  }

  function niceStep(span, parts) {
    const raw = span / parts, power = 10 ** Math.floor(Math.log10(raw));
    return [1, 2, 2.5, 5, 10].map((m) => m * power).find((step) => step >= raw);
  }

  // A canvas showing the map grid with a colour field on top; overlays are drawn by a callback.
  class MapView {
    constructor(label) {
      const wide = data.kind === "ensemble" ? Math.max(260, (window.innerWidth - 140) / 2) : window.innerWidth - 120;
      this.scale = Math.max(1, Math.min(24, (Math.min(wide, 1000) - MARGIN.left - MARGIN.right) / COLS, 640 / ROWS));
      const s = this.scale;
      this.width = MARGIN.left + COLS * s + MARGIN.right;
      this.height = MARGIN.top + ROWS * s + MARGIN.bottom;
      const ratio = window.devicePixelRatio || 1;
      this.canvas = element("canvas", { class: "map", width: Math.round(this.width * ratio),
                                        height: Math.round(this.height * ratio), role: "img", "aria-label": label });
      this.canvas.style.width = `${this.width}px`;
      this.canvas.style.height = `${this.height}px`;
      this.context = this.canvas.getContext("2d");
      this.context.setTransform(ratio, 0, 0, ratio, 0, 0);
      this.ground = this.cellImage((i) => (grid[i] === 1 ? WATER : LAND).concat(255));
      this.field = null;
      this.coast = new Path2D();
      for (let r = 0; r < ROWS; r++) {
        for (let c = 0; c < COLS; c++) {
          const water = grid[r * COLS + c] === 1;
          if (c + 1 < COLS && water !== (grid[r * COLS + c + 1] === 1)) {
            this.coast.moveTo(c + 1, r); this.coast.lineTo(c + 1, r + 1);
          }
          if (r + 1 < ROWS && water !== (grid[(r + 1) * COLS + c] === 1)) {
            this.coast.moveTo(c, r + 1); this.coast.lineTo(c + 1, r + 1);
          }
        }
      }
      this.hover = null;
      this.overlay = () => {};
    }

    // An image of one pixel per cell from rgba(i) for cell index i.
    cellImage(rgba) {
      const image = new ImageData(COLS, ROWS);
      for (let i = 0; i < ROWS * COLS; i++) image.data.set(rgba(i), 4 * i);
      const canvas = element("canvas", { width: COLS, height: ROWS });
      canvas.getContext("2d").putImageData(image, 0, 0);
      return canvas;
    }

    setField(values, vmin, vmax) {
      this.field = values && this.cellImage((i) => {
        const value = values[i];
        return value === 0 || !Number.isFinite(value) ? [0, 0, 0, 0] : colourOf(value, vmin, vmax).concat(235);
      });
    }

    // Canvas position (CSS pixels) of a point given in cells: x along the columns, y along the rows.
    at(x, y) { return [MARGIN.left + x * this.scale, MARGIN.top + y * this.scale]; }

    cellUnder(event) {
      const box = this.canvas.getBoundingClientRect();
      const c = Math.floor((event.clientX - box.left - MARGIN.left) / this.scale);
      const r = Math.floor((event.clientY - box.top - MARGIN.top) / this.scale);
      return r >= 0 && r < ROWS && c >= 0 && c < COLS ? [r, c] : null;
    }

    draw() {
      const g = this.context, s = this.scale;
      g.clearRect(0, 0, this.width, this.height);
      g.imageSmoothingEnabled = false;
      g.drawImage(this.ground, MARGIN.left, MARGIN.top, COLS * s, ROWS * s);
      if (this.field) g.drawImage(this.field, MARGIN.left, MARGIN.top, COLS * s, ROWS * s);
      g.save();
      g.translate(MARGIN.left, MARGIN.top);
      g.scale(s, s);
      g.lineWidth = Math.min(0.35, 1.4 / s);
      g.strokeStyle = "#3b3426";
      g.stroke(this.coast);
      g.restore();
      this.overlay(g, s);
      if (this.hover) {
        const [x, y] = this.at(this.hover[1], this.hover[0]);
        g.lineWidth = 2; g.strokeStyle = "#fff"; g.strokeRect(x - 1, y - 1, s + 2, s + 2);
        g.lineWidth = 1; g.strokeStyle = "#000"; g.strokeRect(x - 1, y - 1, s + 2, s + 2);
      }
      g.strokeStyle = "#555"; g.lineWidth = 1;
      g.strokeRect(MARGIN.left - 0.5, MARGIN.top - 0.5, COLS * s + 1, ROWS * s + 1);
      this.axes();
    }

    axes() {
      const g = this.context;
      g.fillStyle = "#222"; g.font = "11px system-ui, sans-serif";
      const ticks = (from, to, parts) => {
        const step = niceStep(Math.abs(to - from), parts), low = Math.min(from, to), high = Math.max(from, to);
        const values = [];
        for (let v = Math.ceil(low / step - 1e-9) * step; v <= high + 1e-9; v += step) values.push(v);
        return values;
      };
      const xs = FRAME ? ticks(FRAME.west, FRAME.east, 4).map((v) => [(v - FRAME.west) / (FRAME.east - FRAME.west) * COLS, degrees(v, "E", "W")])
        : ticks(0, COLS, 5).map((v) => [v, String(v)]);
      const ys = FRAME ? ticks(FRAME.south, FRAME.north, 4).map((v) => [(FRAME.north - v) / (FRAME.north - FRAME.south) * ROWS, degrees(v, "N", "S")])
        : ticks(0, ROWS, 5).map((v) => [v, String(v)]);
      g.textAlign = "center"; g.textBaseline = "top";
      for (const [x, text] of xs) {
        const [px, py] = this.at(x, ROWS);
        g.fillRect(px - 0.5, py, 1, 4); g.fillText(text, px, py + 6);
      }
      g.textAlign = "right"; g.textBaseline = "middle";
      for (const [y, text] of ys) {
        const [px, py] = this.at(0, y);
        g.fillRect(px - 4, py - 0.5, 4, 1); g.fillText(text, px - 6, py);
      }
      g.save();
      g.textAlign = "center"; g.textBaseline = "top";
      g.fillText(FRAME ? "longitude" : "column", MARGIN.left + COLS * this.scale / 2, this.height - 13);
      g.translate(11, MARGIN.top + ROWS * this.scale / 2); g.rotate(-Math.PI / 2);
      g.fillText(FRAME ? "latitude" : "row", 0, -6);
      g.restore();
    }
  }

  function colourBar(title, vmin, vmax, units) {
    const bar = element("canvas", { width: 200, height: 12, "aria-hidden": "true" });
    const g = bar.getContext("2d");
    for (let x = 0; x < 200; x++) {
      g.fillStyle = `rgb(${colourOf(vmin + (vmax - vmin) * x / 199, vmin, vmax).join(",")})`;
      g.fillRect(x, 0, 1, 12);
    }
    return element("div", { class: "legend" }, element("span", { text: number(vmin) }), bar,
                   element("span", { text: `${number(vmax)} ${units}`.trim() }), element("span", { text: `— ${title}` }));
  }

  function swatch(colour, text) {
    return element("span", {}, element("span", { class: "swatch", style: `background:${colour}` }), text);
  }

  function cellLines(r, c) {
    const lines = [["cell", `row ${r}, column ${c}`]];
    if (FRAME) {
      const lon = FRAME.west + (c + 0.5) * (FRAME.east - FRAME.west) / COLS;
      const lat = FRAME.north - (r + 0.5) * (FRAME.north - FRAME.south) / ROWS;
      lines.push(["position", `${degrees(lat, "N", "S")}, ${degrees(lon, "E", "W")} (cell centre)`]);
    }
    lines.push(["surface", grid[r * COLS + c] === 1 ? "water" : "land"]);
    return lines;
  }

  const readout = element("div", { id: "readout", role: "status" }, "Point at (or tap) a cell to read its values.");
  function showReadout(lines) {
    readout.replaceChildren(element("dl", {}, ...lines.flatMap(([name, text, value]) => {
      const dd = element("dd", { text, "data-name": name });
      if (value !== undefined) dd.dataset.value = String(value);
      return [element("dt", { text: name }), dd];
    })));
  }

  // Hover and tap on any view read the cell out and mark it on every view.
  function watch(views, linesOf) {
    let cell = null;
    const update = () => {
      for (const view of views) { view.hover = cell; view.draw(); }
      if (cell) showReadout(linesOf(...cell));
    };
    for (const view of views) {
      const pick = (event) => {
        const under = view.cellUnder(event);
        if (under && (!cell || under[0] !== cell[0] || under[1] !== cell[1])) { cell = under; update(); }
      };
      view.canvas.addEventListener("pointermove", pick);
      view.canvas.addEventListener("pointerdown", pick);
    }
    return { refresh: () => { if (cell) showReadout(linesOf(...cell)); } };
  }

  document.getElementById("parameters").textContent = data.parameters.join(" · ");
  page.replaceChildren();
  const api = { views: [] };

  if (data.kind === "episode") {
    const steps = data.steps.length, cells = ROWS * COLS;
    const offsets = [0];
    for (const n of data.shown_count) offsets.push(offsets[offsets.length - 1] + n);
    const total = offsets[steps];
    const largest = (values) => values.reduce((a, b) => (b > a ? b : a), 0);
    const vmax = { raw: Math.max(1, largest(arrays.raw)), smoothed: Math.max(1, largest(arrays.smoothed)),
                   oil: arrays.oil ? largest(arrays.oil) : 0 };
    const view = new MapView("map of the episode: land, water, density, particles, sources, flow and wind");
    api.views.push(view);
    let step = 0, timer = null;

    const slider = element("input", { type: "range", min: 0, max: steps - 1, value: 0, id: "step", "aria-label": "step" });
    const play = element("button", { type: "button", id: "play", text: "Play", "aria-label": "play or pause (space)" });
    const layer = element("select", { id: "layer", "aria-label": "density shown" },
                          element("option", { value: "raw", text: data.density_units ? "particles per cell" : "raw density" }),
                          element("option", { value: "smoothed", text: data.density_units ? "particles per cell, smoothed" : "smoothed density" }),
                          ...(arrays.oil ? [element("option", { value: "oil", text: "floating oil per area" })] : []),
                          element("option", { value: "off", text: "no density" }));
    const showParticles = element("input", { type: "checkbox", id: "particles", checked: "" });
    const showFlow = element("input", { type: "checkbox", id: "flow", checked: "" });
    // The uncertainty boundary, where the run has one: per shown step the outline of its cells.
    const bounded = Boolean(arrays.boundary);
    const showBoundary = element("input", { type: "checkbox", id: "boundary", checked: "" });
    const outlines = new Map();
    function outlineAt(k) {
      if (!outlines.has(k)) {
        const inside = (r, c) => r >= 0 && r < ROWS && c >= 0 && c < COLS && arrays.boundary[k * cells + r * COLS + c] === 1;
        const path = new Path2D();
        for (let r = 0; r <= ROWS; r++) {
          for (let c = 0; c <= COLS; c++) {
            if (inside(r, c) !== inside(r - 1, c) && c < COLS) { path.moveTo(c, r); path.lineTo(c + 1, r); }
            if (inside(r, c) !== inside(r, c - 1) && r < ROWS) { path.moveTo(c, r); path.lineTo(c, r + 1); }
          }
        }
        outlines.set(k, path);
      }
      return outlines.get(k);
    }
    // The coast at risk, where the run has it: the coastal cells the oil has reached by the shown step.
    const COAST_AT_RISK = "#d55e00";
    const coastFirst = arrays.coast_first;
    const reachedBy = (i) => coastFirst && coastFirst[i] <= data.step_hours[step] + 1e-9;
    const stepLabel = element("span", { id: "step-label" });
    const counter = element("span", { id: "particle-count" });
    const legendBar = element("div");
    // A spill's budget, where the run has one: where the released amount is at the shown step.
    const budget = data.budget;
    const budgetBar = element("div", { id: "budget-bar", class: "budget-bar", role: "img" });
    const budgetText = element("p", { id: "budget" });
    function showBudget() {
      const released = budget.values.released[step], units = budget.units;
      const share = (value) => (released > 0 ? 100 * value / released : 0);
      const parts = budget.parts.map((part) => [part, budget.values[part][step]]);
      const text = `${budget.quantity} released ${number(released)} ${units}: `
        + parts.map(([part, value]) => `${part} ${number(value)} ${units} (${share(value).toFixed(0)} %)`).join(", ");
      budgetBar.replaceChildren(...parts.map(([part, value]) => element("span", {
        class: "budget-part", "data-part": part, title: `${part} ${number(value)} ${units}`,
        style: `width: ${share(value)}%; background: ${budget.colours[part]}` })));
      budgetBar.setAttribute("aria-label", text);
      budgetText.textContent = text;
    }
    page.append(
      element("div", { class: "controls" }, play, slider, stepLabel, counter),
      ...(budget ? [element("div", { class: "budget" }, budgetBar, budgetText,
                            element("div", { class: "legend" },
                                    ...budget.parts.map((part) => swatch(budget.colours[part], part))))] : []),
      element("div", { class: "controls" }, element("label", {}, "show ", layer),
              element("label", {}, showParticles, " particles"), element("label", {}, showFlow, " flow"),
              ...(bounded ? [element("label", {}, showBoundary, " uncertainty boundary")] : [])),
      element("figure", {}, view.canvas, legendBar,
              element("div", { class: "legend" }, swatch(`rgb(${LAND})`, "land"), swatch(`rgb(${WATER})`, "water"),
                      swatch("#3b3426", "coast"), swatch(PARTICLE, "particle"), swatch("#ffd21f", "source"),
                      swatch("#3f6e8f", "flow"), swatch("#000", "wind"),
                      ...(bounded ? [swatch(BOUNDARY, "uncertainty boundary")] : []),
                      ...(coastFirst ? [swatch(COAST_AT_RISK, "coast reached")] : []),
                      element("span", { text: "· keys: ←/→ step, Home/End, space play/pause" }))),
      readout);

    const every = Math.max(1, Math.floor(Math.min(ROWS, COLS) / 12));
    // The flow of each shown step where the recording keeps one, else the first step's; arrows on
    // one scale over all steps, so that their lengths compare from step to step.
    const flowAt = (i) => (data.flow_steps > 1 ? step * cells : 0) + i;
    let fastest = 0;
    for (let k = 0; k < data.flow_steps; k++) {
      for (let r = Math.floor(every / 2); r < ROWS; r += every) {
        for (let c = Math.floor(every / 2); c < COLS; c += every) {
          const i = k * cells + r * COLS + c;
          if (grid[r * COLS + c] === 1) fastest = Math.max(fastest, Math.hypot(arrays.u[i], arrays.v[i]));
        }
      }
    }

    view.overlay = (g, s) => {
      if (showFlow.checked && fastest > 0) {
        g.strokeStyle = "#3f6e8f"; g.fillStyle = "#3f6e8f"; g.lineWidth = 1;
        for (let r = Math.floor(every / 2); r < ROWS; r += every) {
          for (let c = Math.floor(every / 2); c < COLS; c += every) {
            const i = r * COLS + c;
            if (grid[i] !== 1) continue;
            const length = 0.8 * every / fastest;
            const f = flowAt(i);
            arrow(g, view.at(c + 0.5, r + 0.5), arrays.u[f] * length * s, arrays.v[f] * length * s, 4);
          }
        }
      }
      if (showParticles.checked) {
        const radius = Math.max(1.1, Math.min(3, 0.25 * s)), scale = data.position_scale;
        g.beginPath();
        for (let k = offsets[step]; k < offsets[step + 1]; k++) {
          const [x, y] = view.at(arrays.positions[total + k] / scale, arrays.positions[k] / scale);
          g.moveTo(x + radius, y); g.arc(x, y, radius, 0, 2 * Math.PI);
        }
        g.fillStyle = PARTICLE; g.fill();
      }
      if (coastFirst) {
        g.strokeStyle = COAST_AT_RISK; g.lineWidth = Math.max(1.5, 0.2 * s);
        for (let i = 0; i < cells; i++) {
          if (!reachedBy(i)) continue;
          const [x, y] = view.at(i % COLS, Math.floor(i / COLS));
          g.strokeRect(x + 0.5 * g.lineWidth, y + 0.5 * g.lineWidth, s - g.lineWidth, s - g.lineWidth);
        }
      }
      if (bounded && showBoundary.checked) {
        // Over the oil, with a white edge so that it reads over any density colour.
        g.save();
        g.translate(MARGIN.left, MARGIN.top);
        g.scale(s, s);
        g.lineCap = "square";
        g.strokeStyle = "#fff"; g.lineWidth = 4 / s; g.stroke(outlineAt(step));
        g.strokeStyle = BOUNDARY; g.lineWidth = 2 / s; g.stroke(outlineAt(step));
        g.restore();
      }
      for (const [r, c] of data.sources) star(g, view.at(c + 0.5, r + 0.5), Math.max(6, 0.8 * s));
      // A wind the recording does not know (not a number there, or none at a spill) comes as null,
      // and gets no box: an empty box would only hide what lies under it.
      if (data.wind[step]) {
        const [wr, wc] = data.wind[step], speed = Math.hypot(wr, wc);
        const [cx, cy] = [MARGIN.left + 34, MARGIN.top + 34];
        g.fillStyle = "rgba(255,255,255,0.85)"; g.fillRect(cx - 34, cy - 28, 68, 68);
        g.strokeStyle = "#000"; g.fillStyle = "#000"; g.lineWidth = 2;
        if (speed > 0) arrow(g, [cx - 20 * wc / speed, cy - 20 * wr / speed], 40 * wc / speed, 40 * wr / speed, 7);
        g.font = "11px system-ui, sans-serif"; g.textAlign = "center"; g.textBaseline = "top";
        const text = data.wind_units ? `${speed.toFixed(1)} ${data.wind_units}` : speed.toFixed(3);
        g.fillText(`wind ${text}`, cx, cy + 25);
      }
    };

    // A wind in m/s given as a push on (row, column): its speed and the direction it blows from.
    function windText([wr, wc]) {
      const from = (Math.atan2(-wc, wr) * 180 / Math.PI + 360) % 360;
      return `${Math.hypot(wr, wc).toFixed(1)} ${data.wind_units} from ${Math.round(from) % 360}°`;
    }

    function arrow(g, [x, y], dx, dy, head) {
      const length = Math.hypot(dx, dy);
      if (length < 0.5) return;
      const ux = dx / length, uy = dy / length, h = Math.min(head, length / 2);
      g.beginPath(); g.moveTo(x, y); g.lineTo(x + dx, y + dy); g.stroke();
      g.beginPath(); g.moveTo(x + dx, y + dy);
      g.lineTo(x + dx - h * ux + 0.5 * h * uy, y + dy - h * uy - 0.5 * h * ux);
      g.lineTo(x + dx - h * ux - 0.5 * h * uy, y + dy - h * uy + 0.5 * h * ux);
      g.closePath(); g.fill();
    }

    function star(g, [x, y], size) {
      g.beginPath();
      for (let k = 0; k < 10; k++) {
        const radius = k % 2 ? size * 0.42 : size, angle = Math.PI * k / 5 - Math.PI / 2;
        g.lineTo(x + radius * Math.cos(angle), y + radius * Math.sin(angle));
      }
      g.closePath(); g.fillStyle = "#ffd21f"; g.fill(); g.strokeStyle = "#000"; g.lineWidth = 1; g.stroke();
    }

    const watcher = watch([view], (r, c) => {
      const i = step * cells + r * COLS + c;
      const wind = data.wind[step];
      return [...cellLines(r, c), ["shown", data.steps[step]],
              ["particles in the cell", String(arrays.density[i]), arrays.density[i]],
              ["density, raw", number(arrays.raw[i]), arrays.raw[i]],
              ["density, smoothed", number(arrays.smoothed[i]), arrays.smoothed[i]],
              ...(arrays.oil ? [["floating oil per area", `${number(arrays.oil[i])} ${data.oil_units}`, arrays.oil[i]]] : []),
              ...(wind && data.wind_units ? [["wind at the spill", windText(wind)]] : []),
              ...(bounded ? [["uncertainty boundary", arrays.boundary[i] === 1 ? "inside" : "outside",
                              arrays.boundary[i]]] : []),
              ...(coastFirst && Number.isFinite(coastFirst[r * COLS + c])
                ? [["coast first reached", `${number(coastFirst[r * COLS + c])} h after the start`]] : [])];
    });

    function render() {
      const kind = layer.value;
      view.setField(kind === "off" ? null : arrays[kind].subarray(step * cells, (step + 1) * cells), 0, vmax[kind] || 1);
      const title = kind === "oil" ? "floating oil per area"
        : data.density_units ? `${data.density_units}, ${kind === "raw" ? "counted" : kind}`
          : `normalised density, ${kind} (particles / cell cap)`;
      legendBar.replaceChildren(kind === "off" ? "" : colourBar(title, 0, vmax[kind], kind === "oil" ? data.oil_units : ""));
      stepLabel.textContent = data.steps[step];
      const shown = data.shown_count[step], all = data.particle_count[step];
      const area = bounded ? data.boundary_area[step] : null;
      counter.textContent = `${all} particles` + (shown < all ? ` (${shown} drawn)` : "")
        + (area !== null ? `, uncertainty boundary ${number(area)} km²` : "");
      if (budget) showBudget();
      slider.value = step;
      slider.setAttribute("aria-valuetext", `${data.steps[step]}, ${all} particles`);
      view.draw();
      watcher.refresh();
      document.body.dataset.step = String(step);
    }

    function go(next) { step = Math.max(0, Math.min(steps - 1, next)); render(); }
    function toggle() {
      if (timer) { clearInterval(timer); timer = null; play.textContent = "Play"; return; }
      if (step === steps - 1) go(0);
      play.textContent = "Pause";
      timer = setInterval(() => { if (step >= steps - 1) toggle(); else go(step + 1); }, 150);
    }
    slider.addEventListener("input", () => go(Number(slider.value)));
    play.addEventListener("click", toggle);
    for (const control of [layer, showParticles, showFlow, showBoundary]) control.addEventListener("change", render);
    document.addEventListener("keydown", (event) => {
      const target = event.target;
      if (target instanceof HTMLSelectElement || target instanceof HTMLButtonElement
          || (target instanceof HTMLInputElement && target.type === "checkbox")) return;
      if (event.key === " ") { event.preventDefault(); toggle(); return; }
      if (target instanceof HTMLInputElement) return;
      const moves = { ArrowRight: step + 1, ArrowLeft: step - 1, Home: 0, End: steps - 1 };
      if (event.key in moves) { event.preventDefault(); go(moves[event.key]); }
    });
    api.setStep = go;
    render();
  } else {
    const figures = element("div", { class: "panels" });
    page.append(figures, readout);
    if (data.budget_rows && data.budget_rows.length) {
      page.append(element("table", { id: "budget", class: "budget" },
                          ...data.budget_rows.map(([label, text]) => element("tr", {}, element("th", { text: label }),
                                                                             element("td", { text })))));
    }
    const fields = data.panels.map((panel) => {
      const view = new MapView(panel.title);
      view.setField(arrays[panel.name], panel.vmin, panel.vmax);
      figures.append(element("figure", { "data-name": panel.name },
                             element("figcaption", { text: panel.title }), view.canvas,
                             colourBar(panel.title, panel.vmin, panel.vmax, panel.units)));
      api.views.push(view);
      return { panel, view };
    });
    watch(fields.map((field) => field.view), (r, c) => [
      ...cellLines(r, c),
      ...fields.map(({ panel }) => {
        const value = arrays[panel.name][r * COLS + c];
        return [panel.title, `${number(value)} ${Number.isFinite(value) ? panel.units : ""}`.trim(), value];
      }),
    ]);
    for (const { view } of fields) view.draw();
  }

  // For scripts driving the page (its tests among them): where a cell's centre is on a view's canvas.
  api.cellCentre = (index, r, c) => api.views[index].at(c + 0.5, r + 0.5);
  window.pelagrinPage = api;
  document.body.dataset.ready = "1";
})().catch((error) => {
  document.getElementById("page").textContent = `This page could not be shown: ${error}`;
  throw error;
});
