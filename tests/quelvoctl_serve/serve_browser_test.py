#!/usr/bin/env python3
"""quelvoctl serve in a real browser: Debian's chromium, headless, driven by
chromedriver through selenium, against plcsim with its cell model.

  serve_browser_test.py --bin BUILD/bin --labels cell_labels.json --out DIR
                        [--quelvoctl quelvoctl.exe --launcher /usr/lib/wine/wine]

With --quelvoctl and --launcher the page is served by that quelvoctl (the
Windows one, under Wine); plcsim and the browser stay native.

Prints one line per check and exits non-zero when one fails. The screenshot of
a cell cycle is left in DIR/serve_cycle.png.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from serve_run import Processes, Served, START_TIMEOUT_S, check, failures, start_plcsim, start_serve, wait_for_file
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

CHECK_TIMEOUT_S = 2.0
FX5U_READ_COILS = "01"

def plc_commands(log_path):
    """The requests plcsim logged other than status reads (Modbus function 01)."""
    with open(log_path) as f:
        requests = [line.split("<- ", 1)[1].strip() for line in f if "<- " in line]
    return [r for r in requests if r[14:16] != FX5U_READ_COILS]


def quelvoctl(bin_dir, kind, address, *command):
    """quelvoctl from the command line, beside the page: its exit code and standard output."""
    run = subprocess.run([os.path.join(bin_dir, "quelvoctl"), "--type", kind, "--address", address, *command],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    return run.returncode, run.stdout


def drawn(driver, selector, attribute="data-state"):
    return driver.find_element(By.CSS_SELECTOR, ("#cell-drawing " + selector).strip()).get_attribute(attribute)


def drawing_becomes(driver, selector, value, attribute="data-state", timeout_s=CHECK_TIMEOUT_S):
    return wait_until(driver, lambda d: drawn(d, selector, attribute) == value, timeout_s)


def click(driver, command):
    driver.find_element(By.CSS_SELECTOR, 'button[data-command="%s"]' % command).click()


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1400",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def lamp(driver, flag):
    return driver.find_element(By.CSS_SELECTOR, '[data-flag="%s"].lamp' % flag).get_attribute("data-value")


def wait_until(driver, condition, timeout_s=CHECK_TIMEOUT_S):
    try:
        # An element the page drew anew between finding and reading it is looked for again.
        WebDriverWait(driver, timeout_s, poll_frequency=0.05,
                      ignored_exceptions=[StaleElementReferenceException]).until(lambda d: condition(d))
        return True
    except Exception:
        return False


def post_from_page(driver, headers):
    """A POST made by the page's own script, with the given headers."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/command', {method: 'POST', headers: arguments[0], body: JSON.stringify({command: 'open-door'})})"
        ".then(r => done(r.status)).catch(e => done(String(e)));", headers)


# The screens a cell is run from: a laptop, a panel PC, a tablet held upright.
SCREENS = ((1280, 800, "laptop"), (1024, 768, "panel PC"), (768, 1024, "tablet"))
MAIN_BUTTONS = ("open-door", "close-door", "a-forward", "a-stop", "a-back-off", "b-forward", "b-stop", "b-back-off",
                "b-rollback", "c-forward", "c-stop", "c-back-off", "stop-all-sections")
TABLET_BUTTON_HEIGHT = 40


def set_viewport(driver, width, height):
    """The window sized so that the page itself gets width x height."""
    driver.set_window_rect(width=width, height=height)
    inner_w, inner_h = driver.execute_script("return [innerWidth, innerHeight]")
    driver.set_window_rect(width=2 * width - inner_w, height=2 * height - inner_h)


def check_a_screen(driver, width, height, name, shot):
    """The page at one size as it is now: no sideways scrolling; the door and section buttons in view on a laptop
    and a panel PC; buttons a finger can hit on a tablet. A screenshot to shot."""
    inner_w, inner_h, scroll_w = driver.execute_script(
        "return [innerWidth, innerHeight, document.documentElement.scrollWidth]")
    driver.save_screenshot(shot)
    print("     screenshot (%s): %s" % (name, shot))
    check("%dx%d (%s): the page gets %dx%d" % (width, height, name, width, height),
          (inner_w, inner_h) == (width, height), "%dx%d" % (inner_w, inner_h))
    check("%dx%d (%s): no sideways scrolling" % (width, height, name), scroll_w <= inner_w,
          "scrollWidth %d, innerWidth %d" % (scroll_w, inner_w))
    boxes = {c: driver.find_element(By.CSS_SELECTOR, 'button[data-command="%s"]' % c).rect for c in MAIN_BUTTONS}
    if not name.startswith("tablet"):
        out_of_view = [c for c, r in boxes.items() if r["x"] < 0 or r["y"] < 0 or r["x"] + r["width"] > inner_w or
                       r["y"] + r["height"] > inner_h]
        check("%dx%d (%s): the door and section buttons are in view" % (width, height, name),
              not out_of_view, str({c: boxes[c] for c in out_of_view}))
    else:
        heights = {b.get_attribute("data-command"): b.rect["height"]
                   for b in driver.find_elements(By.CSS_SELECTOR, "button")}
        low = {c: h for c, h in heights.items() if h < TABLET_BUTTON_HEIGHT}
        check("%dx%d (%s): every button is at least %d px tall" % (width, height, name, TABLET_BUTTON_HEIGHT),
              heights and not low, str(low))
        wide = [c for c, r in boxes.items() if r["x"] + r["width"] > inner_w]
        check("%dx%d (%s): no button runs past the right edge" % (width, height, name), not wide, str(wide))


def check_the_screens(driver, url, out):
    """Each screen as the page opens on it."""
    for width, height, name in SCREENS:
        set_viewport(driver, width, height)
        driver.get(url)
        wait_until(driver, lambda d: d.find_element(By.ID, "link-reads").text not in ("", "0") and
                   d.find_elements(By.CSS_SELECTOR, 'button[data-command="open-door"]'), START_TIMEOUT_S)
        time.sleep(0.3)
        check_a_screen(driver, width, height, name, os.path.join(out, "serve_%dx%d.png" % (width, height)))
    set_viewport(driver, 1400, 1400)


def check_the_drawing_follows_the_plc(driver, procs, args, served, address, kind):
    """Commands from the command line, the new buttons, and a restart of serve: the drawing shows the PLC."""
    groups = {g.get_attribute("data-group"): {b.get_attribute("data-command") for b in
                                              g.find_elements(By.CSS_SELECTOR, "button")}
              for g in driver.find_elements(By.CSS_SELECTOR, "#commands .group")}
    wanted = {
        "door": {"open-door", "close-door"},
        "sections": {"a-forward", "a-stop", "a-back-off", "b-forward", "b-stop", "b-back-off", "b-rollback",
                     "c-forward", "c-stop", "c-back-off", "stop-all-sections"},
        "stages": {"read-tags-success", "read-tags-failed", "scan-barcode-success", "scan-barcode-failed",
                   "weighing-completed"},
        "modes": {m + "-" + v for m in ("traffic-mode", "barcode-mode", "weigh-mode", "non-closed-mode", "test-mode")
                  for v in ("on", "off")},
    }
    check("the buttons are grouped as the cell is built",
          all(groups.get(name) == commands for name, commands in wanted.items()), str(groups))

    # A command the page never sent: the drawing follows what plcsim reports.
    code, _ = quelvoctl(args.bin, kind, address, "c-stop")
    check("section C stopped from the command line", code == 0 and drawing_becomes(driver, '[data-section="C"]',
                                                                                     "stopped"))
    code, _ = quelvoctl(args.bin, kind, address, "c-forward")
    check("quelvoctl c-forward from the command line shows C forward in the drawing",
          code == 0 and drawing_becomes(driver, '[data-section="C"]', "forward"), drawn(driver, '[data-section="C"]'))
    check("... together with its lamp", lamp(driver, "status8") == "1")
    check("... and no command of the page", not driver.find_elements(
        By.CSS_SELECTOR, '#timeline .marker[data-command="c-forward"]'))
    code, _ = quelvoctl(args.bin, kind, address, "close-door")
    check("close-door from the command line shows the door closed",
          code == 0 and drawing_becomes(driver, "#door", "closed", "data-door"))

    # Stop all sections: A, B and C each asked to stop.
    click(driver, "a-forward")
    click(driver, "b-back-off")
    moving = drawing_becomes(driver, '[data-section="A"]', "forward") and \
        drawing_becomes(driver, '[data-section="B"]', "backing")
    click(driver, "stop-all-sections")
    stopped = all(drawing_becomes(driver, '[data-section="%s"]' % s, "stopped") for s in "ABC")
    check("stop all sections stops A, B and C", moving and stopped,
          str([drawn(driver, '[data-section="%s"]' % s) for s in "ABC"]))
    check("stop all sections sends a-stop, b-stop and c-stop", all(wait_until(driver, lambda d: d.find_elements(
        By.CSS_SELECTOR, '#timeline .marker[data-command="%s"]' % c)) for c in ("a-stop", "b-stop", "c-stop")))

    # Each stage button, seen in the drawing.
    for command, stage, state in (("read-tags-failed", "tags", "failed"), ("read-tags-success", "tags", "success"),
                                  ("scan-barcode-failed", "barcode", "failed"),
                                  ("weighing-completed", "weighing", "success")):
        click(driver, command)
        check("%s shows the %s stage %s" % (command, stage, state),
              drawing_becomes(driver, '[data-stage="%s"]' % stage, state), drawn(driver, '[data-stage="%s"]' % stage))

    # Each mode button writes its bit: read back from the command line.
    for mode, bit in (("traffic-mode", 7), ("barcode-mode", 3), ("weigh-mode", 11), ("non-closed-mode", 117),
                      ("test-mode", 9)):
        if bit >= 16 and kind == "siemens":
            continue
        for value in ("on", "off"):
            click(driver, mode + "-" + value)
            want = "M%d = %d\n" % (bit, 1 if value == "on" else 0)
            deadline = time.monotonic() + CHECK_TIMEOUT_S
            while True:
                code, out = quelvoctl(args.bin, kind, address, "get-m", str(bit))
                if out == want or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            check("%s-%s sets M%d to %s" % (mode, value, bit, value), out == want, out)
    click(driver, "traffic-mode-on")
    click(driver, "test-mode-on")
    check("the drawing shows traffic and test mode on", drawing_becomes(driver, '[data-mode="traffic"]', "on") and
          drawing_becomes(driver, '[data-mode="test"]', "on"))

    # A new serve knows nothing of the commands before it: the drawing still shows the PLC.
    quelvoctl(args.bin, kind, address, "open-door")
    quelvoctl(args.bin, kind, address, "b-forward")
    code, _ = quelvoctl(args.bin, kind, address, "c-back-off")
    serve = [c for c, _ in procs.children if "serve" in c.args and "--read-only" not in c.args][-1]
    procs.stop(serve)
    url = start_serve(procs, served, address, args.labels, "serve_again")
    driver.get(url)
    shown = drawing_becomes(driver, "#door", "open", "data-door", START_TIMEOUT_S) and \
        drawing_becomes(driver, '[data-section="B"]', "forward") and \
        drawing_becomes(driver, '[data-section="C"]', "backing") and \
        drawing_becomes(driver, '[data-section="A"]', "stopped")
    texts = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#cell-drawing .section-text, #door-text")]
    check("after a restart of serve the drawing shows the PLC's state", code == 0 and shown and
          not any("—" in t for t in texts), str(texts))
    check("... and the restarted page has no command to go by",
          not driver.find_elements(By.CSS_SELECTOR, "#timeline .marker"))
    return url


def check_a_siemens_cell(driver, procs, args, served):
    """The Siemens status word has its own layout; the drawing follows it all the same."""
    _, address = start_plcsim(procs, args.bin, "siemens", "plcsim_siemens")
    url = start_serve(procs, served, address, args.labels, "serve_siemens", kind="siemens")
    driver.get(url)
    loaded = wait_until(driver, lambda d: d.find_element(By.ID, "link-reads").text not in ("", "0"), START_TIMEOUT_S)
    check("siemens: the page loads with live status", loaded)
    check("siemens: the drawing starts from the PLC's state",
          drawing_becomes(driver, '[data-section="C"]', "stopped") and
          drawing_becomes(driver, "#door", "unknown", "data-door"))
    code, _ = quelvoctl(args.bin, "siemens", address, "c-forward")
    check("siemens: c-forward from the command line shows C forward",
          code == 0 and drawing_becomes(driver, '[data-section="C"]', "forward"), drawn(driver, '[data-section="C"]'))
    code, _ = quelvoctl(args.bin, "siemens", address, "open-door")
    check("siemens: open-door from the command line shows the door open",
          code == 0 and drawing_becomes(driver, "#door", "open", "data-door"))
    click(driver, "a-back-off")
    check("siemens: a-back-off shows A backing off", drawing_becomes(driver, '[data-section="A"]', "backing"))
    click(driver, "stop-all-sections")
    check("siemens: stop all sections stops every section",
          all(drawing_becomes(driver, '[data-section="%s"]' % s, "stopped") for s in "ABC"))
    click(driver, "test-mode-on")
    on = drawing_becomes(driver, '[data-mode="test"]', "on")
    click(driver, "test-mode-off")
    check("siemens: test mode on and off", on and drawing_becomes(driver, '[data-mode="test"]', "off"))
    modes = driver.find_element(By.CSS_SELECTOR, '#commands [data-group="modes"]').text
    check("siemens: the modes say that off sends the same request as on", "same request as on" in modes, modes)


def check_an_outage(driver, sim, args, operator_url):
    """A PLC that closes every connection: the banner says since when and when the next try comes, the timeline
    draws no flags for the time no read succeeded, the operator's page with the banner still fits each screen, and
    the banner goes once the PLC answers again, without a reload."""
    check("no banner while the link works", not driver.find_element(By.ID, "link-banner").is_displayed())
    sim.stdin.write("fault close on\n")
    sim.stdin.flush()
    banner_text = lambda d: d.find_element(By.ID, "link-banner").text if d.find_element(
        By.ID, "link-banner").is_displayed() else ""
    shown = wait_until(driver, lambda d: "next try in" in banner_text(d), 5.0)
    text = banner_text(driver)
    check("an outage shows the banner: not answering since, the next try, the last good read",
          shown and "is not answering since" in text and "PLC_DISCONNECTED" in text and "last good read at" in text,
          text)
    check("an outage greys the drawing: it shows the last state read, no longer the PLC's",
          drawn(driver, "", "data-stale") == "true")
    check("the round trip of a failed read is a dash", driver.find_element(By.ID, "link-round-trip").text == "—",
          driver.find_element(By.ID, "link-round-trip").text)
    # The timeline is drawn anew with every event: its bands are read in one script, never one by one.
    band_heights = lambda d: d.execute_script(
        "return Array.from(document.querySelectorAll('#timeline rect.gap'), r => r.getAttribute('height'))")
    banded = wait_until(driver, band_heights, 3.0)
    heights = band_heights(driver)
    check("the timeline draws a band over every row where no read succeeded",
          banded and heights and float(heights[-1]) >= 16 * 16, str(heights))
    driver.save_screenshot(os.path.join(args.out, "serve_failing_link.png"))
    # The banner above the operator's page moves nothing out of reach on any screen.
    driver.get(operator_url)
    check("the operator's page opened during the outage shows the banner",
          wait_until(driver, lambda d: "next try in" in banner_text(d), START_TIMEOUT_S), banner_text(driver))
    for width, height, name in SCREENS:
        set_viewport(driver, width, height)
        time.sleep(0.3)
        check_a_screen(driver, width, height, name + ", during an outage",
                       os.path.join(args.out, "serve_outage_%dx%d.png" % (width, height)))
    set_viewport(driver, 1400, 1400)
    sim.stdin.write("fault close off\n")
    sim.stdin.flush()
    started = time.monotonic()
    gone = wait_until(driver, lambda d: not d.find_element(By.ID, "link-banner").is_displayed(), 8.0)
    check("the banner goes when a read succeeds again, without a reload", gone,
          "after %.1f s: %s" % (time.monotonic() - started, banner_text(driver)))
    print("     (the banner went %.1f s after the PLC answered again)" % (time.monotonic() - started))
    check("... and the drawing is live again", drawn(driver, "", "data-stale") == "false")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--labels", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quelvoctl", help="the quelvoctl to serve with (default: BIN/quelvoctl)")
    parser.add_argument("--launcher", help="the loader that runs it, e.g. /usr/lib/wine/wine")
    args = parser.parse_args()
    served = Served(args.bin, args.quelvoctl, args.launcher)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="serve_browser_")
    procs = Processes(work)
    driver = None
    try:
        sim_log = os.path.join(work, "plcsim.log")
        port_file = os.path.join(work, "port")
        sim = procs.start([os.path.join(args.bin, "plcsim"), "fx5u", "--port", "0", "--port-file", port_file,
                           "--delay", "150"], "plcsim.log", stdin=subprocess.PIPE)
        address = "127.0.0.1:" + wait_for_file(port_file, log_path=sim_log)
        url = start_serve(procs, served, address, args.labels, "serve")
        token = url.split("token=", 1)[1]
        driver = browser(os.path.join(work, "profile"))

        driver.get(url)
        loaded = wait_until(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, ".lamp[data-flag]")) == 16 and
                            d.find_element(By.ID, "link-reads").text not in ("", "0"), START_TIMEOUT_S)
        check("the page loads with 16 lamps and live status", loaded)
        check("the token leaves the address bar and the history once the page has it",
              "token" not in driver.current_url, driver.current_url)

        check_the_screens(driver, url, args.out)
        # A reload (its URL no longer has the token): the page still commands.
        driver.refresh()
        wait_until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, 'button[data-command="test-mode-off"]'),
                   START_TIMEOUT_S)
        click(driver, "test-mode-off")
        check("after a reload the page still commands (the token stays in the tab's own storage)",
              wait_until(driver, lambda d: d.find_element(By.ID, "last-command").text.startswith(
                  "test-mode-off: PLC_OK")), driver.find_element(By.ID, "last-command").text)
        check("the timeline shows one minute by default",
              Select(driver.find_element(By.ID, "timeline-window")).first_selected_option.get_attribute("value") ==
              "60000")
        check("the drawing shows the PLC's state from the first status read on",
              drawn(driver, "#door", "data-door") in ("open", "closed", "unknown") and
              all(drawn(driver, '[data-section="%s"]' % s) == "stopped" for s in "ABC") and
              drawn(driver, "", "data-stale") == "false")
        labels = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".lamp .label")]
        check("the lamps carry the labels file's names", labels[1:3] == ["door open", "door closed"], str(labels))
        commands = {b.get_attribute("data-command") for b in driver.find_elements(By.CSS_SELECTOR, "button")}
        wanted = {"open-door", "close-door", "initialize", "a-forward", "b-back-off", "c-stop", "test-mode-on",
                  "test-mode-off", "set-m", "get-d", "set-d"}
        check("a button for every named operation, test mode and the M/D panel", wanted <= commands,
              str(sorted(wanted - commands)))

        # A command moves its flag's lamp within 2 s and leaves a marker on the timeline.
        check("the door lamp starts off", lamp(driver, "status1") == "0")
        started = time.monotonic()
        driver.find_element(By.CSS_SELECTOR, 'button[data-command="open-door"]').click()
        lit = wait_until(driver, lambda d: lamp(d, "status1") == "1")
        took = time.monotonic() - started
        check("clicking open-door turns the door lamp on within 2 s", lit, "after %.2f s" % took)
        # The M panel reads a range from the status read: the door's own bit (M39) among them.
        for field, value in (("m-first", "38"), ("m-last", "40")):
            box = driver.find_element(By.ID, field)
            box.clear()
            box.send_keys(value)
        # Read in one go: each status read draws the bits anew.
        bits = lambda d: [tuple(b) for b in d.execute_script(
            "return [...document.querySelectorAll('#m-read-value .bit')].map(e => [e.dataset.bit, e.dataset.value])")]
        check("the M panel reads M38..M40, M39 (door open) set",
              wait_until(driver, lambda d: bits(d) == [("38", "0"), ("39", "1"), ("40", "0")]), str(bits(driver)))
        print("     (the lamp lit %.0f ms after the click, plcsim's cell delay 150 ms, status read every 200 ms;"
              " the aim is 500 ms)"
              % (took * 1000))
        marked = wait_until(driver, lambda d: d.find_elements(
            By.CSS_SELECTOR, '#timeline .marker[data-command="open-door"]'))
        check("open-door adds a timeline marker", marked)

        # The figure for a click: from the click to its lamp, over a few
        # closes and opens of the door (printed, not asserted).
        latencies = [took]
        for command, value in (("close-door", "0"), ("open-door", "1")) * 3:
            started = time.monotonic()
            driver.find_element(By.CSS_SELECTOR, 'button[data-command="%s"]' % command).click()
            if wait_until(driver, lambda d: lamp(d, "status1") == value):
                latencies.append(time.monotonic() - started)
        latencies.sort()
        print("     (click to lamp over %d clicks: median %.0f ms, slowest %.0f ms; the aim is 500 ms)"
              % (len(latencies), latencies[len(latencies) // 2] * 1000, latencies[-1] * 1000))

        # Refused posts from the page itself (a page cannot forge its Origin header;
        # serve_http_test covers another origin): none reaches the PLC.
        sent_before = plc_commands(sim_log)
        for what, headers in (("no token", {"Content-Type": "application/json"}),
                              ("wrong token", {"X-Quelvo-Token": "0" * len(token)})):
            status = post_from_page(driver, headers)
            check("a POST with %s is refused with 403" % what, status == 403, str(status))
        time.sleep(0.5)
        check("plcsim sees no request from a refused POST", plc_commands(sim_log) == sent_before,
              str(plc_commands(sim_log)[len(sent_before):]))

        # A cell cycle, with a screenshot while the sections run.
        for command in ("initialize", "test-mode-off", "open-door", "a-forward", "b-forward", "read-tags-success",
                        "scan-barcode-success", "c-back-off"):
            driver.find_element(By.CSS_SELECTOR, 'button[data-command="%s"]' % command).click()
            time.sleep(0.35)
        running = wait_until(driver, lambda d: lamp(d, "status4") == "1" and lamp(d, "status6") == "1" and
                             lamp(d, "status9") == "1")
        check("the cycle shows A and B forward and C backing off", running)
        check("the drawing shows section C backing off", drawing_becomes(driver, '[data-section="C"]', "backing"),
              drawn(driver, '[data-section="C"]'))
        check("the drawing shows A and B forward",
              drawn(driver, '[data-section="A"]') == "forward" and drawn(driver, '[data-section="B"]') == "forward")
        check("the drawing shows the door open", drawn(driver, "#door", "data-door") == "open")
        check("the drawing shows the tags read and the barcode scanned",
              drawn(driver, '[data-stage="tags"]') == "success" and drawn(driver, '[data-stage="barcode"]') == "success")
        markers = len(driver.find_elements(By.CSS_SELECTOR, "#timeline .marker"))
        check("every command of the cycle has its marker", markers >= 9, str(markers))
        Select(driver.find_element(By.ID, "timeline-window")).select_by_value("30000")
        driver.execute_script("window.scrollTo(0, 0)")
        time.sleep(0.3)
        shot = os.path.join(args.out, "serve_cycle.png")
        driver.save_screenshot(shot)
        check("a screenshot of the cycle is kept", os.path.getsize(shot) > 10000, shot)
        print("     screenshot: " + shot)

        operator_url = check_the_drawing_follows_the_plc(driver, procs, args, served, address, "fx5u")

        # Read-only: the same page without a single button; its POSTs are refused too.
        ro_url = start_serve(procs, served, address, args.labels, "serve_read_only", ("--read-only",))
        driver.get(ro_url)
        ro_loaded = wait_until(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, ".lamp[data-flag]")) == 16,
                               START_TIMEOUT_S)
        check("the read-only page loads", ro_loaded)
        buttons = driver.find_elements(By.CSS_SELECTOR, "button, [data-command]:not(.marker)")
        check("--read-only shows no buttons", not buttons, str([b.get_attribute("outerHTML") for b in buttons]))
        ro_token = ro_url.split("token=", 1)[1]
        sent_before = plc_commands(sim_log)
        status = post_from_page(driver, {"X-Quelvo-Token": ro_token, "Content-Type": "application/json"})
        check("--read-only refuses a POST with the right token", status == 403, str(status))
        time.sleep(0.3)
        check("plcsim sees no request from a read-only POST", plc_commands(sim_log) == sent_before)

        check_a_siemens_cell(driver, procs, args, served)
        driver.get(ro_url)
        wait_until(driver, lambda d: d.find_element(By.ID, "link-reads").text not in ("", "0"), START_TIMEOUT_S)

        check_an_outage(driver, sim, args, operator_url)
    finally:
        if driver is not None:
            driver.quit()
        unclean = procs.stop_all()
        check("quelvoctl serve and plcsim stop on SIGTERM (under Wine: Ctrl-C) with exit code 0", not unclean, str(unclean))
        for name in os.listdir(work):
            if name.endswith(".log"):
                shutil.copy(os.path.join(work, name), os.path.join(args.out, name))
        shutil.rmtree(work, ignore_errors=True)
    print("serve_browser_test: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
