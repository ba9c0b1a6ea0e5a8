// The page's plot of a week of one sensor (60,480 rows at 10 s rounds) in Debian's chromium:
// how long /api/history takes to answer it and the page to draw it. Prints figures; passes or
// fails nothing. The week comes from `vestral-history-bench --keep FILE`.
//
// Usage: node bench/history/page_bench.mjs BUILD WEEK_FILE [RUNS]
//   (puppeteer-core from build/node/node_modules, which scripts/setup.sh installs)
import {spawn} from "node:child_process";
import fs from "node:fs";
import {createRequire} from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import {fileURLToPath} from "node:url";

const [build, week, runsText] = process.argv.slice(2);
if (!build || !week) {
  console.error("usage: node page_bench.mjs BUILD WEEK_FILE [RUNS]");
  process.exit(2);
}
const runs = Number(runsText || 5);
const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const modules = process.env.VESTRAL_NODE_MODULES || path.join(source, "build/node/node_modules");
const puppeteer = createRequire(path.join(modules, "noop.js"))("puppeteer-core");

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vestral-page-bench-"));
const root = path.join(folder, "root");
fs.mkdirSync(root);
const env = {...process.env, VESTRAL_ROOT: root};
const started = [];
const start = (command, args) => {
  const child = spawn(command, args, {env, stdio: ["pipe", "pipe", "inherit"]});
  started.push(child);
  const lines = readline.createInterface({input: child.stdout});
  return (pattern) => new Promise((resolve) => lines.on("line", (line) => {
    if (pattern.test(line)) resolve(line);
  }));
};
let browser = null;
try {
  const simReady = start(path.join(build, "sim/vestral-sim"), ["--socket",
    path.join(root, "adapter.sock"), "--com", "1", "--root", root, "--device",
    "28:1:temperature=20"]);
  await simReady(/^vestral-sim: COM1 of /);
  const serveReady = start(path.join(build, "tools/vestral"), ["serve", "--http", "0",
    "--interval", "10", "--history", week]);
  const url = (await serveReady(/^serving the page/)).match(/http:\S+/)[0];
  browser = await puppeteer.launch({executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]});
  const page = await browser.newPage();
  await page.setViewport({width: 1100, height: 900});
  await page.goto(url, {waitUntil: "load"});
  await page.waitForSelector(".plot[data-loads]", {timeout: 60000});
  const figures = [];
  for (let run = 0; run < runs; ++run) { // a day, then the week again
    for (const hours of [24, 168]) {
      const loads = await page.$eval(".plot", (plot) => Number(plot.dataset.loads));
      await page.click(`#ranges button[data-hours="${hours}"]`);
      await page.waitForFunction((before) => Number(document.querySelector(".plot").dataset
        .loads) > before, {timeout: 60000}, loads);
    }
    figures.push(await page.$eval(".plot", (plot) => ({points: Number(plot.dataset.points),
      fetch: Number(plot.dataset.fetchMs), draw: Number(plot.dataset.drawMs)})));
  }
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`a week of one sensor in the browser: ${figures[0].points} points, ${runs} runs`);
  console.log(`  /api/history answered and parsed  median ${median(figures.map((f) => f.fetch))} ms` +
    `  max ${Math.max(...figures.map((f) => f.fetch))} ms`);
  console.log(`  plot drawn (to the frame)        median ${median(figures.map((f) => f.draw))} ms` +
    `  max ${Math.max(...figures.map((f) => f.draw))} ms`);
} finally {
  if (browser) await browser.close();
  for (const child of started) child.kill("SIGKILL");
  fs.rmSync(folder, {recursive: true, force: true});
}
