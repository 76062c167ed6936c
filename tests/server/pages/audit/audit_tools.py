"""What the browser test and the pages' audit share: the pinned npm
packages (axe-core, Lighthouse) installed into a build folder with
`npm ci`, Debian's Chromium with the flags a headless run needs, and axe
run inside a page that WebDriver has open.

The packages' versions are pinned in package.json and package-lock.json
beside this file; `npm ci` installs exactly those, and again only when the
lock file changes.
"""

import hashlib
import json
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_PACKAGES = "apt-get install nodejs npm"
CHROMIUM_PACKAGES = "apt-get install chromium chromium-driver python3-selenium"
# npm ci over a cold cache downloads about 200 packages.
NPM_TIMEOUT_S = 280

# Flags for Chromium without a display, a GPU or a user profile of its own;
# --no-sandbox only as root, where Chromium will not start without it.
CHROMIUM_FLAGS = ["--headless=new", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--hide-scrollbars", "--disable-dev-shm-usage"]


def chromium_flags():
    flags = list(CHROMIUM_FLAGS)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def find_chromium():
    """Chromium and its driver from PATH or CHROMIUM / CHROMEDRIVER; a
    missing one is named in the returned message instead."""
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        return None, None, f"chromium or chromedriver is missing ({CHROMIUM_PACKAGES})"
    return chromium, driver, ""


def install_packages(folder):
    """The pinned packages in `folder`/node_modules; returns "" or why they
    are not there (no node or npm: the Debian packages that bring them).
    A failing npm ci is an error of its own (raised), not a skip."""
    if not shutil.which("node") or not shutil.which("npm"):
        return f"node or npm is missing ({NODE_PACKAGES})"
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(HERE, "package-lock.json"), "rb") as lock:
        digest = hashlib.sha256(lock.read()).hexdigest()
    stamp = os.path.join(folder, "node_modules", ".sarvolin-lock-digest")
    if os.path.exists(stamp) and open(stamp).read() == digest:
        return ""
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(folder, name))
    # --ignore-scripts: no package may fetch a browser of its own; Debian's
    # Chromium is the one used.
    done = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund",
                           "--loglevel=error"], cwd=folder, capture_output=True, text=True,
                          timeout=NPM_TIMEOUT_S)
    if done.returncode != 0:
        raise RuntimeError("npm ci failed: " + done.stderr.strip()[-2000:])
    with open(stamp, "w") as out:
        out.write(digest)
    return ""


def axe_source(folder):
    with open(os.path.join(folder, "node_modules", "axe-core", "axe.min.js")) as f:
        return f.read()


def lighthouse_cli(folder):
    return os.path.join(folder, "node_modules", "lighthouse", "cli", "index.js")


# Every rule of the WCAG 2.x A and AA sets and axe's best practices; the
# result is reduced to the rule, its impact and the places it failed.
AXE_RUN_JS = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations.map(v => ({
    id: v.id, impact: v.impact,
    targets: v.nodes.slice(0, 5).map(n => n.target.join(' '))}))),
  e => done([{id: 'axe-error', impact: 'critical', targets: [String(e)]}]));
"""


def axe_violations(driver, source):
    """The violations axe finds in the page `driver` shows, as a list of
    {id, impact, targets}. The script is put in through WebDriver, which
    the page's security policy does not govern."""
    if not driver.execute_script("return typeof axe !== 'undefined';"):
        driver.execute_script(source)
    return driver.execute_async_script(AXE_RUN_JS)


def lighthouse_scores(folder, chromium, url, preset, timeout_s=120):
    """The four category scores (0-100) of one Lighthouse run, by name."""
    command = ["node", lighthouse_cli(folder), url, "--quiet", "--output=json",
               "--output-path=stdout", "--chrome-flags=" + " ".join(chromium_flags()),
               "--only-categories=performance,accessibility,best-practices,seo"]
    if preset == "desktop":
        command.append("--preset=desktop")
    env = dict(os.environ, CHROME_PATH=chromium)
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout_s, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"lighthouse {url} ({preset}): " + done.stderr.strip()[-1500:])
    report = json.loads(done.stdout)
    return {name: round(category["score"] * 100) if category["score"] is not None else None
            for name, category in report["categories"].items()}
