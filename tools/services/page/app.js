// The page of `vestral serve --http`: reads api/state after every round and api/history for the
// plots. Every text from the server goes into the page as text (textContent), never as markup.
"use strict";

const HOUR_MS = 3600 * 1000;
let hours = 24;
let lastRound = -1;
let clockSkewMs = 0; // the server's clock minus ours
let state = null;
const plots = new Map(); // device id -> {element, chart, data: [times (s), celsius], zoomed}

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

function age(ms) {
  if (ms === null || ms === undefined) return "never";
  const seconds = Math.max(0, Math.round((Date.now() + clockSkewMs - ms) / 1000));
  if (seconds < 90) return `${seconds} s ago`;
  if (seconds < 90 * 60) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 36 * 3600) return `${Math.round(seconds / 3600)} h ago`;
  return `${Math.round(seconds / 86400)} days ago`;
}

function localTime(ms) {
  return new Date(ms).toLocaleString();
}

function showAdapter() {
  const adapter = state.adapter;
  document.getElementById("port").textContent = state.port;
  const box = document.getElementById("adapter");
  box.dataset.state = adapter.state;
  document.getElementById("adapter-state").textContent = adapter.state;
  let detail = "";
  if (adapter.state === "answering") {
    detail = `round ${adapter.round}, ${age(adapter.time)}`;
  } else if (adapter.message) {
    detail = `${adapter.message}; last answered ${age(adapter.answered)}`;
  }
  document.getElementById("adapter-detail").textContent = detail;
  const history = state.history;
  document.getElementById("history").textContent = history.healthy
    ? history.file
    : `${history.file}: ${history.error} (${history.failures} rounds not stored)`;
}

function showDevices() {
  const body = document.querySelector("#devices tbody");
  const rows = [];
  for (const device of state.devices) {
    const row = element("tr", device.current ? "" : "stale");
    row.dataset.id = device.id;
    row.append(element("td", "id", device.id));
    row.append(element("td", "kind", device.model || `family ${device.family}`));
    const reading = element("td", "reading");
    const when = element("td", "age");
    const status = element("td", "status");
    if (device.sensor) {
      const shown = device.celsius !== null ? device.celsius
        : device.last ? device.last.celsius : null;
      if (shown !== null) {
        reading.textContent = `${shown} °C`;
        reading.dataset.celsius = String(shown);
      } else {
        reading.textContent = "–";
      }
      when.textContent = device.last ? age(device.last.time) : "never";
      if (!device.current) {
        status.textContent = `not read: ${state.adapter.state}`;
        status.classList.add("status-bad");
      } else {
        status.textContent = device.status.replace(/_/g, " ");
        status.classList.add(device.status === "ok" ? "status-ok" : "status-bad");
      }
    } else if (device.kind === "switch" || device.kind === "counter") {
      if (device.channels) {
        reading.textContent = device.channels.map((channel, number) =>
          `${number} ${channel.on ? "on" : "off"}`).join(", ");
      } else if (device.counts) {
        reading.textContent = `A ${device.counts[0]}, B ${device.counts[1]}`;
      }
      when.textContent = `seen ${age(device.seen)}`;
      if (!device.current) {
        status.textContent = `not read: ${state.adapter.state}`;
        status.classList.add("status-bad");
      } else {
        status.textContent = device.status.replace(/_/g, " ");
        status.classList.add(device.status === "ok" ? "status-ok" : "status-bad");
      }
    } else {
      when.textContent = `seen ${age(device.seen)}`;
      status.textContent = device.current ? "present" : `not seen: ${state.adapter.state}`;
    }
    row.append(reading, when, status);
    rows.push(row);
  }
  body.replaceChildren(...rows);
  document.getElementById("no-devices").hidden = state.devices.length > 0;
}

function showEvents() {
  const list = document.getElementById("events");
  const items = state.events.map((event) => {
    const item = element("li", event.event, `${localTime(event.time)}  ${event.id} ${event.event}`);
    item.dataset.id = event.id;
    return item;
  });
  if (items.length === 0) items.push(element("li", "none", "none yet"));
  list.replaceChildren(...items);
}

// The plot's time axis spans the chosen range up to now, unless the user has zoomed in.
function showRange(plot) {
  if (plot.zoomed) return;
  const now = (Date.now() + clockSkewMs) / 1000;
  plot.chart.setScale("x", {min: now - hours * 3600, max: now});
}

function plotWidth() {
  return Math.max(320, Math.min(1100, document.body.clientWidth - 40));
}

async function loadPlot(id) {
  const plot = plots.get(id);
  const until = Date.now() + clockSkewMs;
  const since = until - hours * HOUR_MS;
  const askedAt = performance.now();
  const ticket = ++plot.asked; // a later range asked for meanwhile wins
  const answer = await fetch(`api/history?device=${encodeURIComponent(id)}&since=${since}` +
    `&until=${until}`, {cache: "no-store"});
  const body = await answer.json();
  const fetched = performance.now();
  if (ticket !== plot.asked) return;
  if (!answer.ok) {
    plot.note.textContent = `no history: ${body.error}`;
    return;
  }
  plot.note.textContent = body.time.length === 0 ? "nothing stored in this range yet" : "";
  plot.data = [body.time.map((ms) => ms / 1000), body.celsius];
  plot.zoomed = false;
  if (plot.chart) {
    plot.chart.setData(plot.data, true);
    showRange(plot);
  } else {
    plot.chart = new uPlot({
      width: plotWidth(),
      height: 220,
      scales: {x: {time: true}},
      series: [{}, {label: "°C", stroke: "#1f6feb", width: 1.5, spanGaps: false,
        value: (u, v) => (v === null ? "–" : `${v} °C`)}],
      axes: [{}, {label: "°C"}],
      hooks: {
        // A drag across the plot zooms in (uPlot sets the scale itself).
        setSelect: [(u) => { if (u.select.width > 0) plot.zoomed = true; }],
        // The range shown, for whoever looks at the page from outside (the tests).
        setScale: [(u, key) => {
          if (key !== "x") return;
          plot.element.dataset.from = String(Math.round(u.scales.x.min * 1000));
          plot.element.dataset.to = String(Math.round(u.scales.x.max * 1000));
        }],
      },
    }, plot.data, plot.chartBox);
    // A double-click zooms out: uPlot shows all the data, and then the chosen range again.
    plot.chartBox.addEventListener("dblclick", () => {
      plot.zoomed = false;
      showRange(plot);
    });
    showRange(plot);
  }
  // What it took, for the benchmark: the answer, and the drawing up to the frame that shows it.
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  plot.element.dataset.points = String(body.time.length);
  plot.element.dataset.fetchMs = (fetched - askedAt).toFixed(1);
  plot.element.dataset.drawMs = (performance.now() - fetched).toFixed(1);
  plot.element.dataset.loads = String(Number(plot.element.dataset.loads || 0) + 1);
}

function showPlots() {
  const box = document.getElementById("plots");
  for (const device of state.devices) {
    if (!device.sensor || plots.has(device.id)) continue;
    const plotElement = element("div", "plot");
    plotElement.dataset.id = device.id;
    plotElement.append(element("h3", "", `${device.id}  ${device.model}`));
    const note = element("p", "empty");
    const chartBox = element("div");
    plotElement.append(note, chartBox);
    box.append(plotElement);
    plots.set(device.id, {element: plotElement, note, chartBox, chart: null, data: [[], []],
      zoomed: false, asked: 0});
    loadPlot(device.id).catch((error) => { note.textContent = `no history: ${error}`; });
  }
  // The round just read, added to each plot without asking for the whole range again.
  for (const device of state.devices) {
    const plot = plots.get(device.id);
    if (!plot || !plot.chart || !device.current) continue;
    const seconds = state.adapter.time / 1000;
    const times = plot.data[0];
    if (times.length > 0 && times[times.length - 1] >= seconds) continue;
    times.push(seconds);
    plot.data[1].push(device.celsius);
    plot.chart.setData(plot.data, false);
    showRange(plot);
    plot.element.dataset.last = String(device.celsius);
    plot.note.textContent = "";
  }
}

async function poll() {
  try {
    const answer = await fetch("api/state", {cache: "no-store"});
    const next = await answer.json();
    clockSkewMs = next.now - Date.now();
    state = next;
    if (state.adapter.round !== lastRound) {
      lastRound = state.adapter.round;
      showPlots();
      showEvents();
    }
    showAdapter();
    showDevices();
    document.body.dataset.round = String(state.adapter.round);
  } catch (error) {
    document.getElementById("adapter-state").textContent = "the page cannot reach the server";
    document.getElementById("adapter").dataset.state = "unreachable";
  }
  const interval = state ? Math.min(2000, Math.max(250, state.interval * 500)) : 1000;
  setTimeout(poll, interval);
}

for (const button of document.querySelectorAll("#ranges button")) {
  if (Number(button.dataset.hours) === hours) button.classList.add("chosen");
  button.addEventListener("click", () => {
    hours = Number(button.dataset.hours);
    for (const other of document.querySelectorAll("#ranges button")) {
      other.classList.toggle("chosen", other === button);
    }
    for (const id of plots.keys()) loadPlot(id);
  });
}
window.addEventListener("resize", () => {
  for (const plot of plots.values()) {
    if (plot.chart) plot.chart.setSize({width: plotWidth(), height: 220});
  }
});
poll();
