// serve --http's page in a real browser: Debian's chromium, headless, driven by puppeteer-core,
// on a vestral-sim whose console the test uses. The page must show what `vestral temp --json`
// reads, follow a temperature changed at the console within two rounds, say when the bus is
// shorted, write a hostile file name as text, and break none of its Content-Security-Policy.
// It saves a screenshot (docs/page.png is one).
//
// Usage: node page_test.mjs    VESTRAL_BUILD names the host build folder; VESTRAL_NODE_MODULES
// the folder that scripts/setup.sh installed puppeteer-core into (default build/node/
// node_modules of the source tree); VESTRAL_SCREENSHOT where the screenshot goes (default
// BUILD/tests/tool/page.png). No browser or no puppeteer-core is a failure, not a skip.
import assert from "node:assert/strict";
import {spawn, execFileSync} from "node:child_process";
import fs from "node:fs";
import {createRequire} from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import {fileURLToPath} from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../../..");
const build = process.env.VESTRAL_BUILD || path.join(source, "build/host");
const tool = path.join(build, "tools/vestral");
const simulator = path.join(build, "sim/vestral-sim");
const modules = process.env.VESTRAL_NODE_MODULES || path.join(source, "build/node/node_modules");
const chromium = process.env.VESTRAL_CHROMIUM || "/usr/bin/chromium";
const screenshot = process.env.VESTRAL_SCREENSHOT || path.join(build, "tests/tool/page.png");
const LIMIT_MS = 60000;

if (!fs.existsSync(chromium)) {
  throw new Error(`no browser at ${chromium}: scripts/setup.sh installs Debian's chromium`);
}
if (!fs.existsSync(path.join(modules, "puppeteer-core"))) {
  throw new Error(`no puppeteer-core in ${modules}: scripts/setup.sh installs it`);
}
const puppeteer = createRequire(path.join(modules, "noop.js"))("puppeteer-core");

// A program whose lines are read as they come; until() waits for one that matches.
class Program {
  constructor(command, args, env) {
    this.process = spawn(command, args, {env, stdio: ["pipe", "pipe", "pipe"]});
    this.lines = [];
    this.waiters = [];
    this.err = [];
    readline.createInterface({input: this.process.stdout}).on("line", (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((waiter) => !waiter(line));
    });
    readline.createInterface({input: this.process.stderr}).on("line", (line) => {
      this.err.push(line);
    });
  }

  until(pattern, what) {
    const found = this.lines.find((line) => pattern.test(line));
    if (found !== undefined) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
        `no line like ${pattern} (${what}) within ${LIMIT_MS} ms; stderr: ${this.err.slice(-5)}`)),
      LIMIT_MS);
      this.waiters.push((line) => {
        if (!pattern.test(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  stop() {
    if (this.process.exitCode === null) this.process.kill("SIGKILL");
  }
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vestral-page-test-"));
const root = path.join(folder, "root");
fs.mkdirSync(root);
fs.mkdirSync(path.join(folder, "tmp"));
const env = {...process.env, VESTRAL_ROOT: root, TMPDIR: path.join(folder, "tmp"),
  XDG_STATE_HOME: path.join(folder, "state")};
delete env.VESTRAL_REGISTRY_OVERLAY;
delete env.STATE_DIRECTORY;
const bus = path.join(folder, "bus.txt");
fs.writeFileSync(bus, ["28:1A2B:temperature=21.5:resolution=12",
  "22:77:temperature=-10.5:resolution=9", "10:C0FFEE:temperature=4.25", "01:42", ""].join("\n"));
// A file name that is markup: the page must show it as it is.
const hostile = path.join(folder, "h<img src=x onerror=window.__injected=1>.sqlite");

const programs = [];
let browser = null;
try {
  const sim = new Program(simulator, ["--socket", path.join(root, "adapter.sock"), "--com", "1",
    "--root", root, "--bus", bus], env);
  programs.push(sim);
  await sim.until(/^vestral-sim: COM1 of /, "the emulator");
  const command = async (line, answer = /^ok$/) => {
    const before = sim.lines.length;
    sim.process.stdin.write(line + "\n");
    const end = Date.now() + LIMIT_MS;
    while (!sim.lines.slice(before).some((seen) => answer.test(seen))) {
      assert.ok(Date.now() < end, `the emulator did not answer "${line}"`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };

  const serve = new Program(tool, ["serve", "--http", "0", "--interval", "0.5", "--history",
    hostile], env);
  programs.push(serve);
  const url = (await serve.until(/^serving the page of COM1 at /, "serve")).match(/http:\S+/)[0];
  const state = async () => (await fetch(`${url}api/state`)).json();
  const read = JSON.parse(execFileSync(tool, ["temp", "--json"], {env, encoding: "utf8"})).sensors;
  assert.equal(read.length, 3);

  // A day of earlier rounds in the history (as another writer would add them, while serve
  // writes), so that the plots have a past to show.
  while ((await state()).adapter.state !== "answering") {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  execFileSync("python3", ["-c", `
import math, sqlite3, sys, time
path, sensors = sys.argv[1], [(s.split("=")[0], float(s.split("=")[1])) for s in sys.argv[2:]]
now = int(time.time() * 1000)
with sqlite3.connect(path, timeout=60) as db:
    for step in range(288, 1, -1):
        at = now - step * 300000
        db.execute("INSERT INTO rounds VALUES(?, 1, 'answering', NULL, ?)", (at, len(sensors)))
        for number, (device, celsius) in enumerate(sensors):
            wave = 1.5 * math.sin(step / 288 * 2 * math.pi + number)
            db.execute("INSERT INTO readings VALUES(?, ?, 'ok', ?)",
                       (at, device, round((celsius + wave) * 16) / 16))
`, hostile, ...read.map((sensor) => `${sensor.id}=${sensor.celsius}`)]);

  browser = await puppeteer.launch({executablePath: chromium, headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]});
  const page = await browser.newPage();
  await page.setViewport({width: 1100, height: 1250});
  const complaints = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") complaints.push(message.text());
  });
  page.on("pageerror", (error) => complaints.push(String(error)));
  page.on("requestfailed", (request) => complaints.push(`failed: ${request.url()}`));
  page.on("request", (request) => {
    if (!request.url().startsWith(url)) complaints.push(`went elsewhere: ${request.url()}`);
  });
  await page.goto(url, {waitUntil: "load", timeout: LIMIT_MS});

  // What the page shows against what `vestral temp --json` reads from the same bus.
  const shown = async () => page.$$eval("#devices tbody tr", (rows) => Object.fromEntries(
    rows.map((row) => [row.dataset.id, {
      celsius: row.querySelector("td.reading").dataset.celsius,
      status: row.querySelector("td.status").textContent,
      stale: row.classList.contains("stale")}])));
  await page.waitForFunction(() => document.querySelectorAll("td.reading[data-celsius]").length === 3,
    {timeout: LIMIT_MS});
  const onPage = await shown();
  for (const sensor of read) {
    assert.equal(onPage[sensor.id].celsius, String(sensor.celsius), `${sensor.id}'s value`);
    assert.equal(onPage[sensor.id].status, sensor.status, `${sensor.id}'s status`);
  }
  assert.equal(Object.keys(onPage).length, 4, "the three sensors and the plain device listed");

  // Each sensor has a plot of its history.
  await page.waitForFunction(() => document.querySelectorAll(".plot canvas").length === 3 &&
    [...document.querySelectorAll(".plot")].every((plot) => Number(plot.dataset.points) > 0),
  {timeout: LIMIT_MS});

  // A temperature changed at the console: on the page within two rounds.
  const warm = read.find((sensor) => sensor.celsius === 21.5).id;
  await command("set 28:1A2B temperature=25.5");
  const changedAt = (await state()).adapter.round;
  const roundShown = await (await page.waitForFunction((id) => {
    const cell = document.querySelector(`tr[data-id="${id}"] td.reading`);
    return cell && cell.dataset.celsius === "25.5" ? Number(document.body.dataset.round) : 0;
  }, {timeout: LIMIT_MS}, warm)).jsonValue();
  assert.ok(roundShown <= changedAt + 2,
    `25.5 shown in round ${roundShown}, set during round ${changedAt}`);
  // The new value reaches the plot too (its last point), without a reload.
  await page.waitForFunction((id) => document.querySelector(`.plot[data-id="${id}"]`).dataset
    .last === "25.5", {timeout: LIMIT_MS}, warm);

  // The page above its footer (which shows the case's odd file name).
  const height = await page.$eval("footer", (footer) => footer.offsetTop);
  fs.mkdirSync(path.dirname(screenshot), {recursive: true});
  await page.screenshot({path: screenshot, clip: {x: 0, y: 0, width: 1100, height}});

  // The range shown: the last day, zoomed in by a drag, out again by a double-click, then the
  // week asked of the history again.
  const plot = `.plot[data-id="${warm}"]`;
  const span = async () => page.$eval(plot, (element) => (Number(element.dataset.to) -
    Number(element.dataset.from)) / 3600000);
  assert.ok(Math.abs(await span() - 24) < 0.1, `a day shown, not ${await span()} hours`);
  const canvas = await (await page.$(`${plot} .u-over`)).boundingBox();
  const middle = canvas.y + canvas.height / 2;
  await page.mouse.move(canvas.x + canvas.width * 0.4, middle);
  await page.mouse.down();
  await page.mouse.move(canvas.x + canvas.width * 0.5, middle, {steps: 5});
  await page.mouse.up();
  const zoomed = await span();
  assert.ok(zoomed > 1 && zoomed < 4, `zoomed in to a tenth of the day, not ${zoomed} hours`);
  await page.mouse.click(canvas.x + canvas.width * 0.5, middle, {clickCount: 2});
  await page.waitForFunction((selector) => {
    const element = document.querySelector(selector);
    return Math.abs((element.dataset.to - element.dataset.from) / 3600000 - 24) < 0.1;
  }, {timeout: LIMIT_MS}, plot);
  await page.click('#ranges button[data-hours="168"]');
  await page.waitForFunction((selector) => {
    const element = document.querySelector(selector);
    return Math.abs((element.dataset.to - element.dataset.from) / 3600000 - 168) < 0.1;
  }, {timeout: LIMIT_MS}, plot);

  // The file name is text, not markup.
  const footer = await page.$eval("#history", (element) => ({text: element.textContent,
    images: element.querySelectorAll("img").length}));
  assert.equal(footer.text, hostile);
  assert.equal(footer.images, 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // A shorted bus: the page says so, and the readings it keeps are marked as not read.
  await command("short on");
  await page.waitForSelector('#adapter[data-state="shorted"]', {timeout: LIMIT_MS});
  const adapter = await page.$eval("#adapter", (element) => element.textContent);
  assert.match(adapter, /shorted/);
  assert.match(adapter, /the bus on COM1 is shorted/);
  await page.waitForFunction(() => [...document.querySelectorAll("#devices tbody tr")]
    .every((row) => row.classList.contains("stale")), {timeout: LIMIT_MS});
  const during = await shown();
  assert.equal(during[warm].celsius, "25.5");
  assert.equal(during[warm].status, "not read: shorted");
  await command("short off");
  await page.waitForSelector('#adapter[data-state="answering"]', {timeout: LIMIT_MS});

  assert.deepEqual(complaints, [], "the page ran without errors, refusals or requests elsewhere");
  console.log(`page test: passed; screenshot in ${screenshot}`);
} finally {
  if (browser) await browser.close();
  for (const program of programs) program.stop();
  fs.rmSync(folder, {recursive: true, force: true});
}
