#!/usr/bin/python3
"""The pages' audit: axe-core's violations at 320, 390 and 1280 px and
Lighthouse's four category scores (mobile and desktop presets) on three
sites made here: one of a single uploaded result, the browser test's small
one, and one seeded with --count results (100,000 by default). A measuring
tool, not a test: it prints its figures and fails only when it cannot run.

usage: pages_audit.py --seed SEED_TOOL --server SARVOLIN_SERVER --work DIR
                      [--count N] [--sites one,small,big] [--no-lighthouse]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

PAGES_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "..", "..", "tests", "server", "pages")
sys.path[:0] = [PAGES_TESTS, os.path.join(PAGES_TESTS, "audit")]
import audit_tools  # noqa: E402
import site_tools  # noqa: E402

WIDTHS = [320, 390, 1280]
PRESETS = ["mobile", "desktop"]
CATEGORIES = ["performance", "accessibility", "best-practices", "seo"]


def fetch(base, path):
    return urllib.request.urlopen(base + path, timeout=30).read().decode()


def first_link(html, pattern, what):
    found = re.search(pattern, html)
    if not found:
        raise RuntimeError("no " + what + " link found")
    return found.group(1).replace("&amp;", "&")


def page_paths(base):
    """The page kinds to audit, each found by following the site's links:
    the leaderboard, the held-back list, the biggest model's page, one of
    its results and a comparison of two (or the page that asks for a
    second result, on a site of one)."""
    by_count = fetch(base, "/?sort=count&order=desc")
    model = first_link(by_count, r'<td class="name[^"]*"><a href="([^"]+)"', "model")
    model_html = fetch(base, model)
    ids = re.findall(r'name="ids" value="([0-9a-z]{13})"', model_html)
    paths = {"leaderboard": "/", "held": "/held", "model": model,
             "result": "/results/" + ids[0],
             "compare": "/compare?ids=" + ",".join(ids[:2])}
    return paths


def run_axe(driver, source, base, paths):
    """Violations by (page, width): a list of rule ids each."""
    figures = {}
    for width in WIDTHS:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": 1000 if width > 600 else 844,
            "deviceScaleFactor": 1, "mobile": width <= 600})
        for name, path in paths.items():
            driver.get(base + path)
            figures[(name, width)] = audit_tools.axe_violations(driver, source)
    return figures


def open_driver(chromium, driver_path, work):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in audit_tools.chromium_flags() + ["--user-data-dir=" + os.path.join(work, "profile"),
                                                "--window-size=1280,1000"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    return driver


def make_site(args, kind, work):
    """The database of one site; uploads made once the server runs."""
    database = os.path.join(work, kind + ".db")
    uploads = []
    if kind == "big":
        seed = [args.seed, "--database", database, "--count", str(args.count)]
    elif kind == "small":
        seed = [args.seed, "--database", database, "--count", "3000", "--samples", "2.0.0"]
        uploads = [("Gamma(TM) Z3 Processor @ 2.50GHz", 1000.0),
                   ("Gamma(TM) Z3 Processor @ 2.50GHz", 1200.0)]
    else:
        seed = None
        uploads = [("AMD Ryzen 5 3600 6-Core Processor", 21500.0)]
    if seed:
        subprocess.run(seed, check=True, capture_output=True, timeout=600)
    return database, uploads


def print_axe(kind, paths, figures):
    print(f"\n== axe-core on the {kind} site: violations per page and width")
    print(f"  {'page':<12}" + "".join(f"{w:>8} px" for w in WIDTHS) + "   rules")
    for name in paths:
        counts = [len(figures[(name, w)]) for w in WIDTHS]
        rules = sorted({v["id"] for w in WIDTHS for v in figures[(name, w)]})
        print(f"  {name:<12}" + "".join(f"{c:>11}" for c in counts) + "   " +
              (", ".join(rules) or "-"))
    runs = len(paths) * len(WIDTHS)
    clean = sum(1 for key in figures if not figures[key])
    print(f"  {clean} of {runs} page-and-width runs clean")


def print_lighthouse(kind, scores):
    print(f"\n== Lighthouse on the {kind} site")
    print(f"  {'page':<12}{'preset':<9}" + "".join(f"{c:>16}" for c in CATEGORIES))
    for (name, preset), row in scores.items():
        print(f"  {name:<12}{preset:<9}" +
              "".join(f"{str(row.get(c)):>16}" for c in CATEGORIES))


def audit_site(args, kind, work, chromium, driver_path, source):
    database, uploads = make_site(args, kind, work)
    process, base = site_tools.start_server(args.server, database, work)
    try:
        for cpu, score in uploads:
            site_tools.upload(base, cpu, score)
        paths = page_paths(base)
        driver = open_driver(chromium, driver_path, work)
        try:
            print_axe(kind, paths, run_axe(driver, source, base, paths))
        finally:
            driver.quit()
        if args.no_lighthouse:
            return
        lighthouse_pages = ["leaderboard", "result", "model", "compare"]
        scores = {}
        for name in lighthouse_pages:
            for preset in PRESETS:
                scores[(name, preset)] = audit_tools.lighthouse_scores(
                    args.work, chromium, base + paths[name], preset)
        print_lighthouse(kind, scores)
    finally:
        site_tools.stop_server(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True, help="where the npm packages are installed")
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--sites", default="one,small,big")
    parser.add_argument("--no-lighthouse", action="store_true")
    args = parser.parse_args()
    chromium, driver_path, missing = audit_tools.find_chromium()
    if missing:
        sys.exit("pages_audit: " + missing)
    missing = audit_tools.install_packages(args.work)
    if missing:
        sys.exit("pages_audit: " + missing)
    source = audit_tools.axe_source(args.work)
    for kind in args.sites.split(","):
        work = tempfile.mkdtemp(prefix="sv-audit-")
        try:
            audit_site(args, kind, work, chromium, driver_path, source)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
